import { fireEvent, render, screen, within } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";
import type { BandwidthState, Creds, RulesState } from "../../types";
import { type FakeProgram, MB, settle, withFakeProgram } from "../../test/fakeProgram";
import { SettingsView } from "./SettingsView";

const program = withFakeProgram();

const fixedRules: RulesState = { mode: "fixed", defaultTarget: "direct", rules: [], presets: [], needsRelaunch: false };
const limits: BandwidthState = {
  sessionBytes: 0,
  sessionLimit: 100 * MB + 600_000, // a little over 100.5 MB
  monthBytes: 0,
  monthLimit: 2048 * MB + 100,
  overLimit: false,
};

/** Every load answers, with values that differ from the view's start values. */
function answerLoads(p: FakeProgram) {
  p.answer("get_rules", fixedRules);
  p.answer("ua_settings", { userAgent: "Custom/9.0", rewriteHttp: true });
  p.answer("privacy_settings", { incognito: true, clearOnExit: true });
  p.answer("lean_state", { enabled: true, savedBytes: 1536 });
  p.answer("bandwidth_state", limits);
}

const renderView = (creds: Creds | null = null, onSignOut = async () => {}) =>
  render(<SettingsView creds={creds} onSignOut={onSignOut} />);

const pair = (name: string) => screen.getByRole("group", { name });
const activeSide = (name: string) => within(pair(name)).queryByRole("button", { pressed: true })?.textContent ?? null;

/** What every control that a load fills shows. */
function controls() {
  const field = (name: string) => (screen.getByRole("spinbutton", { name }) as HTMLInputElement).value;
  const custom = screen.queryByPlaceholderText("Mozilla/5.0 …") as HTMLInputElement | null;
  return {
    mode: activeSide("Proxy mode"),
    modeEnabled: within(pair("Proxy mode"))
      .getAllByRole("button")
      .map((b) => !(b as HTMLButtonElement).disabled),
    choice: (screen.getByRole("combobox", { name: "User agent" }) as HTMLSelectElement).value,
    custom: custom?.value ?? null,
    agent: document.querySelector(".agent-box")?.textContent,
    rewrite: activeSide("Also rewrite on unencrypted HTTP"),
    incognito: activeSide("Incognito browsing"),
    clearOnExit: activeSide("Clear browsing data on exit"),
    lean: activeSide("Lean mode"),
    saved: screen.queryByText(/^Saved this run: /)?.textContent ?? null,
    session: field("Session (MB)"),
    month: field("Month (MB)"),
  };
}

type Controls = ReturnType<typeof controls>;

const loaded: Controls = {
  mode: "Fixed proxy (fallback)",
  modeEnabled: [true, true],
  choice: "__custom__",
  custom: "Custom/9.0",
  agent: "Custom/9.0",
  rewrite: "On",
  incognito: "On",
  clearOnExit: "On",
  lean: "On",
  saved: "Saved this run: 1.50 KB",
  session: "101",
  month: "2048",
};

/** The start values of the controls that each load fills. */
const startOf: Record<string, Partial<Controls>> = {
  get_rules: { mode: null, modeEnabled: [false, false] },
  ua_settings: { choice: "default", custom: null, agent: "Using Chrome's own UA", rewrite: "Off" },
  privacy_settings: { incognito: "Off", clearOnExit: "Off" },
  lean_state: { lean: "Off", saved: null },
  bandwidth_state: { session: "0", month: "0" },
};

describe("SettingsView loads", () => {
  it("runs the five loads once at mount and shows what they answered", async () => {
    answerLoads(program());
    renderView();
    await settle();
    expect(program().calls.map((c) => c.name).sort()).toEqual(Object.keys(startOf).sort());
    expect(controls()).toEqual(loaded);
  });

  it("leaves every control at its start value when every load is refused", async () => {
    for (const load of Object.keys(startOf)) program().reject(load, "boom");
    renderView();
    await settle();
    expect(controls()).toEqual({ ...loaded, ...Object.assign({}, ...Object.values(startOf)) });
  });

  it.each(Object.keys(startOf))("a refused %s leaves only its own controls at their start values", async (load) => {
    answerLoads(program());
    program().reject(load, "boom");
    renderView();
    await settle();
    expect(controls()).toEqual({ ...loaded, ...startOf[load] });
  });
});

describe("SettingsView layout", () => {
  it("is its groups alone, from Proxy down, each a card headed by its label", () => {
    const { container } = renderView();
    const blocks = [...container.querySelector(".view")!.children].map((block) => ({
      card: block.matches("section.card"),
      head: block.firstElementChild?.textContent,
    }));
    expect(blocks).toEqual(
      [
        "Proxy",
        "Proxy mode",
        "User agent",
        "Privacy",
        "Lean mode",
        "Bandwidth limits",
        "Credential service",
        "Account",
        "Custom Chrome path",
      ].map((head) => ({ card: true, head })),
    );
    expect(screen.queryByRole("heading", { level: 1 })).toBeNull();
  });
});

describe("SettingsView proxy groups", () => {
  it.each([
    ["the signed-in upstream", { host: "gw.example.net", port: 7777, country: "us", geo: "city_los_angeles" }, "gw.example.net:7777", "Los Angeles (US)"],
    ["dashes without credentials", null, "—", "—"],
  ])("shows %s", (_, creds, upstream, region) => {
    renderView(creds);
    const proxy = within(screen.getByRole("region", { name: "Proxy" }));
    const value = (key: string) => proxy.getByText(key).nextElementSibling as HTMLElement;
    expect(value("Upstream").textContent).toBe(upstream);
    expect(value("Upstream").className).toBe("mono");
    expect(value("Default region").textContent).toBe(region);
  });

  it("offers the mode only once loaded, and asks for a relaunch after an answered change", async () => {
    const load = program().hold("get_rules");
    renderView();
    await settle();
    expect(controls().modeEnabled).toEqual([false, false]);
    expect(controls().mode).toBeNull();

    load.resolve({ ...fixedRules, mode: "pac" });
    await settle();
    expect(controls().mode).toBe("PAC split tunneling");
    expect(controls().modeEnabled).toEqual([true, true]);
    const relaunch = "Relaunch Chrome from the Status tab to apply the new mode.";
    expect(screen.queryByText(relaunch)).toBeNull();

    const change = program().hold("set_proxy_mode");
    fireEvent.click(screen.getByRole("button", { name: "Fixed proxy (fallback)" }));
    await settle();
    expect(program().argsOf("set_proxy_mode")).toEqual([{ mode: "fixed" }]);
    expect(controls().mode).toBe("PAC split tunneling");
    expect(screen.queryByText(relaunch)).toBeNull();

    change.resolve(fixedRules);
    await settle();
    expect(controls().mode).toBe("Fixed proxy (fallback)");
    expect(screen.getByText(relaunch).style.color).toBe("var(--accent)");
  });

  it("shows no relaunch hint and keeps the mode when the change is refused", async () => {
    program().answer("get_rules", fixedRules);
    program().reject("set_proxy_mode", "nope");
    renderView();
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "PAC split tunneling" }));
    await settle();
    expect(controls().mode).toBe("Fixed proxy (fallback)");
    expect(screen.queryByText(/^Relaunch Chrome/)).toBeNull();
  });
});

describe("SettingsView Off/On pairs", () => {
  it.each([
    ["Also rewrite on unencrypted HTTP", "set_ua_rewrite"],
    ["Incognito browsing", "set_incognito"],
    ["Clear browsing data on exit", "set_clear_on_exit"],
  ])("%s: shows the flag once answered, sends again from the active side, and ignores a refusal", async (name, command) => {
    renderView();
    await settle();
    const side = (text: string) => within(pair(name)).getByRole("button", { name: text });

    const first = program().hold(command);
    fireEvent.click(side("On"));
    await settle();
    expect(activeSide(name)).toBe("Off");
    first.resolve(null);
    await settle();
    expect(activeSide(name)).toBe("On");

    program().answer(command, null);
    fireEvent.click(side("On"));
    await settle();
    program().reject(command, "refused");
    fireEvent.click(side("Off"));
    await settle();
    expect(program().argsOf(command)).toEqual([{ enabled: true }, { enabled: true }, { enabled: false }]);
    expect(activeSide(name)).toBe("On");
  });

  it("lean mode takes the flag and the saved bytes from the answer, and shows them only while on", async () => {
    renderView();
    await settle();
    expect(screen.queryByText(/^Saved this run/)).toBeNull();

    program().answer("set_lean_mode", { enabled: true, savedBytes: 2048 });
    fireEvent.click(within(pair("Lean mode")).getByRole("button", { name: "On" }));
    await settle();
    expect(controls()).toMatchObject({ lean: "On", saved: "Saved this run: 2.00 KB" });

    program().reject("set_lean_mode", "refused");
    fireEvent.click(within(pair("Lean mode")).getByRole("button", { name: "Off" }));
    await settle();
    expect(controls()).toMatchObject({ lean: "On", saved: "Saved this run: 2.00 KB" });

    program().answer("set_lean_mode", { enabled: false, savedBytes: 4096 });
    fireEvent.click(within(pair("Lean mode")).getByRole("button", { name: "Off" }));
    await settle();
    expect(controls()).toMatchObject({ lean: "Off", saved: null });
    expect(program().argsOf("set_lean_mode")).toEqual([{ enabled: true }, { enabled: false }, { enabled: false }]);
  });
});

describe("SettingsView account", () => {
  it("signs out through the action it was given", async () => {
    const onSignOut = vi.fn(async () => {});
    renderView(null, onSignOut);
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    expect(onSignOut).toHaveBeenCalledTimes(1);
    expect(screen.getByText("Clears the remembered login and stops the relay.")).toBeTruthy();
  });
});
