import { afterEach, describe, expect, it, vi } from "vitest";
import * as commands from "./commands";
import type { Transport } from "./transport/transport";

const channelMarker = { channel: 1 };

function recorder() {
  const calls: Array<{ name: string; args: Record<string, unknown> }> = [];
  const listeners: Array<(message: unknown) => void> = [];
  const transport: Transport = {
    invoke: async (name, args) => {
      calls.push({ name, args });
      return null;
    },
    channel: (onMessage) => {
      listeners.push(onMessage);
      return channelMarker;
    },
  };
  return { transport, calls, listeners };
}

const rule = { id: "r1", pattern: "*.example.com", target: "proxy" as const, enabled: true };
const noop = () => {};

// Every command the page calls, with the argument object it must send.
const table: Array<[keyof typeof commands, () => Promise<unknown>, string, Record<string, unknown>]> = [
  ["bootstrap", () => commands.bootstrap(), "bootstrap", {}],
  ["gateLogin", () => commands.gateLogin("ann", " pw ", false), "gate_login", { username: "ann", password: " pw ", remember: false }],
  ["gateSignOut", () => commands.gateSignOut(), "gate_sign_out", {}],
  ["relayStart", () => commands.relayStart(), "relay_start", {}],
  ["relayStop", () => commands.relayStop(), "relay_stop", {}],
  ["relayStatus", () => commands.relayStatus(), "relay_status", {}],
  ["relayExitInfo", () => commands.relayExitInfo(), "relay_exit_info", {}],
  ["launchChrome", () => commands.launchChrome(), "launch_chrome", {}],
  ["checkService", () => commands.checkService(), "check_service", {}],
  ["sessionState", () => commands.sessionState(), "session_state", {}],
  ["sessionSetMode", () => commands.sessionSetMode("hold"), "session_set_mode", { mode: "hold" }],
  ["sessionSetDuration", () => commands.sessionSetDuration(15), "session_set_duration", { minutes: 15 }],
  ["sessionNewIdentity", () => commands.sessionNewIdentity(), "session_new_identity", {}],
  ["sessionSetGeo", () => commands.sessionSetGeo("us", "city_reno"), "session_set_geo", { country: "us", geo: "city_reno" }],
  ["getRules", () => commands.getRules(), "get_rules", {}],
  ["setRules", () => commands.setRules([rule]), "set_rules", { rules: [rule] }],
  ["setDefaultTarget", () => commands.setDefaultTarget("proxy"), "set_default_target", { target: "proxy" }],
  ["setProxyMode", () => commands.setProxyMode("fixed"), "set_proxy_mode", { mode: "fixed" }],
  ["quickRule", () => commands.quickRule("example.com", "direct"), "quick_rule", { domain: "example.com", target: "direct" }],
  ["savePreset", () => commands.savePreset("work"), "save_preset", { name: "work" }],
  ["loadPreset", () => commands.loadPreset("work"), "load_preset", { name: "work" }],
  ["deletePreset", () => commands.deletePreset("work"), "delete_preset", { name: "work" }],
  ["trafficSnapshot", () => commands.trafficSnapshot(), "traffic_snapshot", {}],
  ["trafficClear", () => commands.trafficClear(), "traffic_clear", {}],
  ["leanState", () => commands.leanState(), "lean_state", {}],
  ["setLeanMode", () => commands.setLeanMode(true), "set_lean_mode", { enabled: true }],
  ["bandwidthState", () => commands.bandwidthState(), "bandwidth_state", {}],
  ["setBandwidthLimits", () => commands.setBandwidthLimits(500, 0), "set_bandwidth_limits", { sessionMb: 500, monthMb: 0 }],
  ["leakCheck", () => commands.leakCheck(), "leak_check", {}],
  ["privacySettings", () => commands.privacySettings(), "privacy_settings", {}],
  ["setIncognito", () => commands.setIncognito(false), "set_incognito", { enabled: false }],
  ["setClearOnExit", () => commands.setClearOnExit(true), "set_clear_on_exit", { enabled: true }],
  ["clearBrowsingData", () => commands.clearBrowsingData(), "clear_browsing_data", {}],
  ["uaSettings", () => commands.uaSettings(), "ua_settings", {}],
  ["setUserAgent", () => commands.setUserAgent("Mozilla/5.0 test"), "set_user_agent", { agent: "Mozilla/5.0 test" }],
  ["setUaRewrite", () => commands.setUaRewrite(false), "set_ua_rewrite", { enabled: false }],
  ["updaterCheck", () => commands.updaterCheck(), "plugin:updater|check", {}],
  ["updaterDownloadAndInstall", () => commands.updaterDownloadAndInstall(7, noop), "plugin:updater|download_and_install", { onEvent: channelMarker, rid: 7 }],
  ["processRestart", () => commands.processRestart(), "plugin:process|restart", {}],
];

// The program's command table less `chrome_detected`, which the page never calls.
const programCommands = [
  "bootstrap", "gate_login", "gate_sign_out", "relay_start", "relay_stop", "relay_status", "relay_exit_info",
  "launch_chrome", "check_service", "session_state", "session_set_mode", "session_set_duration",
  "session_new_identity", "session_set_geo", "get_rules", "set_rules", "set_default_target", "set_proxy_mode",
  "quick_rule", "save_preset", "load_preset", "delete_preset", "traffic_snapshot", "traffic_clear", "lean_state",
  "set_lean_mode", "bandwidth_state", "set_bandwidth_limits", "leak_check", "privacy_settings", "set_incognito",
  "set_clear_on_exit", "clear_browsing_data", "ua_settings", "set_user_agent", "set_ua_rewrite",
];

afterEach(() => {
  commands.useTransport(null);
  delete window.tarnwick;
});

describe("the command wrappers", () => {
  it.each(table)("%s sends %s", async (_, call, name, args) => {
    const fake = recorder();
    commands.useTransport(fake.transport);
    await call();
    expect(fake.calls).toEqual([{ name, args }]);
  });

  it("cover the program's 36 commands and the shell's three, each once", () => {
    const sent = table.map(([, , name]) => name);
    expect(new Set(sent).size).toBe(sent.length);
    expect(programCommands).toHaveLength(36);
    expect(sent.filter((name) => !name.startsWith("plugin:")).sort()).toEqual([...programCommands].sort());
  });

  it("are all in the table", () => {
    const helpers = new Set(["useTransport", "rejectionText"]);
    const wrappers = Object.keys(commands).filter((key) => !helpers.has(key));
    expect(wrappers.sort()).toEqual(table.map(([key]) => key).sort());
  });

  it("hand the download's progress messages to the caller in order", async () => {
    const fake = recorder();
    commands.useTransport(fake.transport);
    const seen: unknown[] = [];
    await commands.updaterDownloadAndInstall(3, (event) => seen.push(event));
    const [listener] = fake.listeners;
    listener!({ event: "Started", data: { contentLength: 10 } });
    listener!({ event: "Progress", data: { chunkLength: 10 } });
    listener!({ event: "Finished" });
    expect(seen.map((e) => (e as { event: string }).event)).toEqual(["Started", "Progress", "Finished"]);
  });

  it("resolve with the answer and reject with the rejection unchanged", async () => {
    const error = { kind: "unauthorized", message: "no" };
    commands.useTransport({
      invoke: async (name) => {
        if (name === "gate_login") throw error;
        return { signedIn: true };
      },
      channel: () => null,
    });
    await expect(commands.bootstrap()).resolves.toEqual({ signedIn: true });
    await expect(commands.gateLogin("a", "b", true)).rejects.toBe(error);
  });
});

describe("the transport", () => {
  it("is the desktop window's script interface when the window offers one", async () => {
    const invoke = vi.fn(async () => "pong");
    const made: Array<(message: unknown) => void> = [];
    window.tarnwick = {
      invoke,
      Channel: class {
        constructor(onMessage: (message: unknown) => void) {
          made.push(onMessage);
        }
      },
    };
    const fetchSpy = vi.spyOn(window, "fetch");

    await expect(commands.relayStatus()).resolves.toBe("pong");
    await commands.updaterDownloadAndInstall(1, noop);

    expect(invoke).toHaveBeenNthCalledWith(1, "relay_status", {});
    const [, args] = invoke.mock.calls[1] as unknown as [string, { onEvent: unknown; rid: number }];
    expect(args.rid).toBe(1);
    expect(made).toHaveLength(1);
    expect(args.onEvent).toBeInstanceOf(window.tarnwick.Channel);
    expect(fetchSpy).not.toHaveBeenCalled();
  });

  it("is the bridge, with the address's token, when the window offers none", async () => {
    window.history.replaceState(null, "", "/#token=feed01");
    const fetchSpy = vi
      .spyOn(window, "fetch")
      .mockResolvedValue(new Response('{"ok":true,"value":{"running":false}}'));

    await expect(commands.relayStatus()).resolves.toEqual({ running: false });

    const [url, init] = fetchSpy.mock.calls[0]!;
    expect(url).toBe("/ipc/relay_status");
    expect(new Headers(init?.headers).get("X-Tarnwick-Token")).toBe("feed01");
    window.sessionStorage.clear();
  });

  it("is chosen once and kept", async () => {
    const invoke = vi.fn(async () => null);
    window.tarnwick = { invoke, Channel: class {} };
    await commands.relayStatus();
    delete window.tarnwick;
    const fetchSpy = vi.spyOn(window, "fetch");
    await commands.relayStatus();
    expect(invoke).toHaveBeenCalledTimes(2);
    expect(fetchSpy).not.toHaveBeenCalled();
  });
});

describe("the common rejection rule", () => {
  it.each<[unknown, string]>([
    ["Couldn't find Chrome.", "Couldn't find Chrome."],
    ["", ""],
    [{ kind: "network", message: "x" }, "Fallback."],
    [null, "Fallback."],
    [12, "Fallback."],
  ])("%j shows %j", (rejection, text) => {
    expect(commands.rejectionText(rejection, "Fallback.")).toBe(text);
  });
});
