import { fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import type { Creds, ExitInfo, SessionState } from "../../types";
import { StatusView } from "./StatusView";
import {
  advance,
  runningRelay,
  settle,
  stickySession,
  stoppedRelay,
  withFakeProgram,
} from "../../test/fakeProgram";

const program = withFakeProgram();

const creds: Creds = { host: "proxy.example", port: 8000, country: "us", geo: "city_new_york" };
const renoExit: ExitInfo = { ip: "203.0.113.7", city: "Reno", region: "Nevada", country: "US" };
const miamiExit: ExitInfo = { ip: "198.51.100.2", city: "Miami", region: "Florida", country: "US" };
const footerTail = " · isolated Chrome profile · your normal Chrome is untouched";

async function renderView({ chromeDetected = true, withCreds = true } = {}) {
  const view = render(<StatusView creds={withCreds ? creds : null} chromeDetected={chromeDetected} />);
  await settle();
  return view;
}

function relayCard() {
  const card = document.querySelector(".relay-card") as HTMLElement;
  const word = card.querySelector(".relay-state") as HTMLElement;
  return {
    word: word.textContent,
    colour: word.style.color,
    border: card.style.borderLeftColor,
    footer: card.querySelector(".relay-footer")?.textContent,
    exitIp: card.querySelector(".relay-exit")?.textContent ?? null,
  };
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const errorText = () => document.querySelector(".view > .error-text")?.textContent ?? null;

async function startRelay() {
  fireEvent.click(button("Start Relay"));
  await settle();
}

/** Mounts over a stopped relay and starts it; the exit check that follows answers or refuses as given. */
async function renderStarted(exitCheck: { answer: ExitInfo } | { refusal: unknown }) {
  program().answer("relay_start", runningRelay);
  if ("answer" in exitCheck) program().answer("relay_exit_info", exitCheck.answer);
  else program().reject("relay_exit_info", exitCheck.refusal);
  await renderView();
  program().answer("relay_status", runningRelay);
  await startRelay();
}

describe("StatusView relay card and start", () => {
  it("reads Stopped at first, with the stopped line and a dash for the address", async () => {
    await renderView();
    expect(relayCard()).toEqual({
      word: "Stopped",
      colour: "var(--text-faint)",
      border: "var(--text-faint)",
      footer: "—" + footerTail,
      exitIp: null,
    });
    expect(screen.getByText("Relay is stopped")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Stop relay" })).toBeNull();
  });

  it("starts: Starting… while it is out, then Connected via the exit's place with its address", async () => {
    const start = program().hold("relay_start");
    program().answer("relay_exit_info", renoExit);
    await renderView();
    await startRelay();
    expect(relayCard().word).toBe("Starting…");
    expect(button("Starting relay…").disabled).toBe(true);

    start.resolve(runningRelay);
    await settle();
    expect(program().count("relay_exit_info")).toBe(1);
    expect(relayCard()).toEqual({
      word: "Connected",
      colour: "var(--accent)",
      border: "var(--accent)",
      footer: "http://127.0.0.1:41000" + footerTail,
      exitIp: "Exit IP203.0.113.7",
    });
    expect(screen.getByText("Connected via Reno, Nevada")).toBeTruthy();
    expect(button("Stop relay")).toBeTruthy();
    expect(errorText()).toBeNull();
  });

  it.each([
    ["its text", "Sign in before starting the relay.", "Sign in before starting the relay."],
    ["the fallback", { kind: "odd" }, "Failed to start the relay."],
  ])("a refused start reads Error and shows %s", async (_, rejection, shown) => {
    program().reject("relay_start", rejection);
    await renderView();
    await startRelay();
    expect(relayCard().word).toBe("Error");
    expect(relayCard().colour).toBe("var(--danger)");
    expect(errorText()).toBe(shown);
    expect(program().count("relay_exit_info")).toBe(0);
    expect(button("Start Relay").disabled).toBe(false);
  });

  it.each([
    ["its text", "Couldn't reach the lookup service.", "Couldn't reach the lookup service."],
    ["the fallback", 42, "Relay started, but the exit check failed."],
  ])("a failed exit check after a start keeps Error while the relay runs, shows %s, and Stop turns it to Stopped", async (_, rejection, shown) => {
    await renderStarted({ refusal: rejection });
    expect(relayCard()).toMatchObject({ word: "Error", border: "var(--danger)" });
    expect(errorText()).toBe(shown);

    await advance(4_000);
    expect(relayCard().word).toBe("Error");
    expect(screen.getByText("Target: New York")).toBeTruthy();

    program().answer("relay_stop", null);
    program().answer("relay_status", stoppedRelay);
    const polls = program().count("relay_status");
    fireEvent.click(button("Stop relay"));
    await settle();
    expect(program().count("relay_stop")).toBe(1);
    expect(program().count("relay_status")).toBe(polls + 1);
    expect(relayCard().word).toBe("Stopped");
    expect(screen.getByText("Relay is stopped")).toBeTruthy();
    expect(errorText()).toBe(shown);
  });

  it("a new start clears the last error", async () => {
    program().reject("relay_start", "Couldn't start the relay: address in use");
    await renderView();
    await startRelay();
    const start = program().hold("relay_start");
    await startRelay();
    expect(errorText()).toBeNull();
    start.resolve(runningRelay);
    await settle();
  });

  it("a stop drops the exit address; a refused stop leaves everything as it was", async () => {
    await renderStarted({ answer: renoExit });

    program().reject("relay_stop", "busy");
    fireEvent.click(button("Stop relay"));
    await settle();
    expect(relayCard()).toMatchObject({ word: "Connected", exitIp: "Exit IP203.0.113.7" });
    expect(errorText()).toBeNull();

    program().answer("relay_stop", null);
    program().answer("relay_status", stoppedRelay);
    fireEvent.click(button("Stop relay"));
    await settle();
    expect(relayCard()).toMatchObject({ word: "Stopped", exitIp: null });
  });

  it.each([
    { withCreds: true, line: "Target: New York" },
    { withCreds: false, line: "Target: —" },
  ])("mounted over a running relay it reads $line until an exit is looked up", async ({ withCreds, line }) => {
    program().answer("relay_status", runningRelay);
    await renderView({ withCreds });
    expect(relayCard().word).toBe("Connected");
    expect(screen.getByText(line)).toBeTruthy();
    expect(program().count("relay_exit_info")).toBe(0);
  });

  it("follows the relay when a poll finds it stopped elsewhere", async () => {
    program().answer("relay_status", runningRelay);
    await renderView();
    program().answer("relay_status", stoppedRelay);
    await advance(2_000);
    expect(relayCard().word).toBe("Stopped");
    program().reject("relay_status", "gone");
    await advance(2_000);
    expect(relayCard().word).toBe("Stopped");
    expect(errorText()).toBeNull();
  });
});

describe("StatusView polls", () => {
  const polled = ["relay_status", "session_state", "bandwidth_state"];
  const counts = () => polled.map((name) => program().count(name));

  it("asks once at mount, then relay every 2 s and session and bandwidth every 1 s, and stops at unmount", async () => {
    const { unmount } = await renderView();
    expect(counts()).toEqual([1, 1, 1]);
    await advance(999);
    expect(counts()).toEqual([1, 1, 1]);
    await advance(1);
    expect(counts()).toEqual([1, 2, 2]);
    await advance(1_000);
    expect(counts()).toEqual([2, 3, 3]);
    unmount();
    const before = program().calls.length;
    await advance(10_000);
    expect(program().calls.length).toBe(before);
  });

  it("lets answers that land after unmount change nothing", async () => {
    const relay = program().hold("relay_status");
    const sessionPoll = program().hold("session_state");
    const bandwidth = program().hold("bandwidth_state");
    const { unmount } = await renderView();
    unmount();
    relay.resolve(runningRelay);
    sessionPoll.resolve(stickySession);
    bandwidth.resolve({ sessionBytes: 1, sessionLimit: 1, monthBytes: 1, monthLimit: 0, overLimit: true });
    await advance(3_000);
    expect(program().calls.map((call) => call.name).sort()).toEqual([...polled].sort());
  });
});

describe("StatusView exit lookup on a new identity", () => {
  async function runningWithSession(state: SessionState) {
    program().answer("relay_status", runningRelay);
    program().answer("session_state", state);
    program().answer("relay_exit_info", miamiExit);
    await renderView();
    fireEvent.click(button("Session settings"));
  }

  it("remembers the first slot only, and looks up the exit when a poll brings another", async () => {
    await runningWithSession({ ...stickySession, slot: "111111" });
    await advance(2_000);
    expect(program().count("relay_exit_info")).toBe(0);
    program().answer("session_state", { ...stickySession, slot: "222222" });
    await advance(1_000);
    expect(program().count("relay_exit_info")).toBe(1);
    expect(screen.getByText("Connected via Miami, Florida")).toBeTruthy();
    expect(relayCard().exitIp).toBe("Exit IP198.51.100.2");
  });

  it.each([
    { mode: "sticky", before: "111111", after: "222222", lookups: 1 },
    { mode: "hold", before: "111111", after: "222222", lookups: 1 },
    { mode: "rotate", before: "rotate", after: "rotate", lookups: 0 },
  ] as const)("New Identity in $mode mode looks the exit up $lookups time(s)", async ({ mode, before, after, lookups }) => {
    const state = { ...stickySession, mode, slot: before };
    await runningWithSession(state);
    program().answer("session_new_identity", { ...state, slot: after });
    fireEvent.click(button("New Identity"));
    await settle();
    expect(program().count("relay_exit_info")).toBe(lookups);
  });

  it("switching from sticky to rotate looks the exit up", async () => {
    await runningWithSession({ ...stickySession, slot: "111111" });
    program().answer("session_set_mode", { ...stickySession, mode: "rotate", remainingSecs: null, slot: "rotate" });
    fireEvent.click(button("Rotate every request"));
    await settle();
    expect(program().count("relay_exit_info")).toBe(1);
  });

  it("keeps the last exit when the lookup fails", async () => {
    await renderStarted({ answer: miamiExit });
    expect(relayCard().exitIp).toBe("Exit IP198.51.100.2");
    program().reject("relay_exit_info", "lookup failed");
    program().answer("session_new_identity", { ...stickySession, slot: "333333" });
    fireEvent.click(button("New Identity"));
    await settle();
    expect(relayCard().exitIp).toBe("Exit IP198.51.100.2");
    expect(errorText()).toBeNull();
  });
});

describe("StatusView launch", () => {
  async function running(chromeDetected: boolean) {
    program().answer("relay_status", runningRelay);
    await renderView({ chromeDetected });
  }
  const notFoundHint = "Chrome wasn't found in the usual locations. Set a custom path in Settings.";
  const profileHint =
    "Chrome opens in a separate profile pointed at the relay. Stopping the relay leaves that window open but offline.";

  it("offers no launch without a detected Chrome and says where to set one", async () => {
    await running(false);
    expect(button("Launch Chrome").disabled).toBe(true);
    expect(screen.getByText(notFoundHint)).toBeTruthy();
    expect(screen.getByText(profileHint)).toBeTruthy();
  });

  it("shows no launch hints while the relay is stopped", async () => {
    await renderView({ chromeDetected: false });
    expect(screen.queryByText(notFoundHint)).toBeNull();
    expect(screen.queryByText(profileHint)).toBeNull();
  });

  it("launches, then offers Launch Chrome again until the relay is stopped", async () => {
    program().answer("launch_chrome", null);
    await running(true);
    expect(screen.queryByText(notFoundHint)).toBeNull();
    fireEvent.click(button("Launch Chrome"));
    await settle();
    expect(program().count("launch_chrome")).toBe(1);
    expect(relayCard().word).toBe("Connected");

    program().answer("relay_stop", null);
    fireEvent.click(button("Stop relay"));
    await settle();
    expect(screen.getByRole("button", { name: "Launch Chrome" })).toBeTruthy();
  });

  it.each([
    ["its text", "Chrome wasn't found. Set a custom path in Settings.", "Chrome wasn't found. Set a custom path in Settings."],
    ["the fallback", { code: 2 }, "Couldn't launch Chrome."],
  ])("a refused launch shows %s and leaves the relay's state alone", async (_, rejection, shown) => {
    program().reject("launch_chrome", rejection);
    await running(true);
    fireEvent.click(button("Launch Chrome"));
    await settle();
    expect(errorText()).toBe(shown);
    expect(relayCard().word).toBe("Connected");
    expect(button("Launch Chrome").disabled).toBe(false);

    program().answer("launch_chrome", null);
    fireEvent.click(button("Launch Chrome"));
    await settle();
    expect(errorText()).toBeNull();
    expect(button("Launch Chrome again")).toBeTruthy();
  });
});
