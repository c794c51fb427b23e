import { fireEvent, render, screen } from "@testing-library/preact";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { FakeProgram, settle, stoppedRelay, viewLog, withFakeProgram } from "./test/fakeProgram";
import type { BootstrapState } from "./types";

// The views are stand-ins here: what the root hands them and when they are mounted is the subject.
vi.mock("./views/status/StatusView", async () => ({ StatusView: (await import("./test/fakeProgram")).stubView("Status") }));
vi.mock("./views/traffic/TrafficView", async () => ({ TrafficView: (await import("./test/fakeProgram")).stubView("Traffic") }));
vi.mock("./views/rules/RulesView", async () => ({ RulesView: (await import("./test/fakeProgram")).stubView("Rules") }));
vi.mock("./views/settings/SettingsView", async () => ({
  SettingsView: (await import("./test/fakeProgram")).stubView("Settings"),
}));

const signedOut: BootstrapState = { signedIn: false, creds: null, relay: stoppedRelay, chromeDetected: false };
const creds = { host: "proxy.test", port: 8000, country: "us", geo: "city_reno" };
const signedIn: BootstrapState = { signedIn: true, creds, relay: stoppedRelay, chromeDetected: true };

const program = withFakeProgram(
  () =>
    new FakeProgram({
      bootstrap: () => signedOut,
      gate_login: () => creds,
      gate_sign_out: () => null,
      "plugin:updater|check": () => null,
    }),
);

beforeEach(() => {
  viewLog.length = 0;
});

const card = () => screen.queryByLabelText("Username");
const heading = () => document.querySelector(".view-heading")?.textContent ?? null;
const navButtons = () => Array.from(document.querySelectorAll<HTMLButtonElement>(".sidebar button"));

async function boot() {
  render(<App />);
  await settle();
}

async function signIn(user = "ann", pass = "secret") {
  fireEvent.input(screen.getByLabelText("Username"), { target: { value: user } });
  fireEvent.input(screen.getByLabelText("Password"), { target: { value: pass } });
  fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
  await settle();
}

async function go(text: string) {
  fireEvent.click(screen.getByRole("button", { name: text }));
  await settle();
}

describe("boot", () => {
  it.each([
    ["answers signed out", "resolve", signedOut],
    ["rejects", "reject", "The program is not ready."],
  ] as const)("shows Loading… and then the sign-in card when bootstrap %s", async (_, outcome, value) => {
    const answer = program().hold("bootstrap");
    render(<App />);
    expect(document.body.textContent).toBe("Loading…");

    answer[outcome](value);
    await settle();
    expect(card()).toBeTruthy();
    expect(document.querySelector(".sidebar")).toBeNull();
    expect(document.querySelector(".error-text")).toBeNull();
    expect(program().count("bootstrap")).toBe(1);
  });

  it("goes from Loading… straight to Status when already signed in", async () => {
    const answer = program().hold("bootstrap");
    render(<App />);
    expect(document.body.textContent).toBe("Loading…");

    answer.resolve(signedIn);
    await settle();
    expect(card()).toBeNull();
    expect(heading()).toBe("Status");
    expect(document.querySelector(".sidebar")).toBeTruthy();
    expect(screen.getByText("creds: proxy.test:8000")).toBeTruthy();
    expect(screen.getByText("chrome: true")).toBeTruthy();
    expect(program().names()).not.toContain("gate_login");
  });
});

describe("signing in", () => {
  it("boots again and shows the shell, whatever that answer's signedIn says", async () => {
    await boot();
    program().answer("bootstrap", { ...signedOut, creds, chromeDetected: true });
    await signIn();

    expect(program().names().filter((n) => n !== "plugin:updater|check")).toEqual(["bootstrap", "gate_login", "bootstrap"]);
    expect(card()).toBeNull();
    expect(heading()).toBe("Status");
    // The Status view gets the credentials of the answer after the sign-in.
    expect(screen.getByText("creds: proxy.test:8000")).toBeTruthy();
    expect(screen.getByText("chrome: true")).toBeTruthy();
  });

  it.each<[string, unknown, string]>([
    ["a text", "The program stopped answering.", "The program stopped answering."],
    ["no text", { reason: 1 }, "Unexpected error"],
  ])("stays on the card with the rule's text when that bootstrap rejects with %s", async (_, rejection, text) => {
    await boot();
    program().reject("bootstrap", rejection);
    await signIn();

    expect(card()).toBeTruthy();
    expect(document.querySelector(".error-text")?.textContent).toBe(text);
    expect(document.querySelector(".sidebar")).toBeNull();
  });

  it("stays on the card after a wrong password", async () => {
    await boot();
    program().reject("gate_login", { kind: "unauthorized", message: "invalid credentials" });
    await signIn("ann", "wrong");
    expect(screen.getByText("Incorrect username or password")).toBeTruthy();
    expect((screen.getByLabelText("Password") as HTMLInputElement).value).toBe("wrong");
    expect(program().count("bootstrap")).toBe(1);
  });

  it("gives each screen its own update notice, which checks again", async () => {
    await boot();
    expect(program().count("plugin:updater|check")).toBe(1);
    await signIn();
    expect(program().count("plugin:updater|check")).toBe(2);
  });
});

describe("the sidebar", () => {
  beforeEach(() => {
    program().answer("bootstrap", signedIn);
  });

  it("lists the views in order with the brand, the current one marked", async () => {
    await boot();
    expect(document.querySelector(".sidebar")?.textContent).toContain("Tarnwick");
    expect(navButtons().map((b) => b.textContent)).toEqual(["Status", "Traffic", "Rules", "Settings"]);
    expect(navButtons().map((b) => b.classList.contains("active"))).toEqual([true, false, false, false]);
    await go("Rules");
    expect(navButtons().map((b) => b.classList.contains("active"))).toEqual([false, false, true, false]);
  });

  it("mounts exactly one view at a time, afresh on every visit", async () => {
    await boot();
    for (const text of ["Traffic", "Rules", "Settings", "Status", "Traffic"]) {
      await go(text);
      expect(document.querySelectorAll(".view")).toHaveLength(1);
      expect(heading()).toBe(text);
    }
    expect(viewLog).toEqual([
      "+Status", "-Status", "+Traffic", "-Traffic", "+Rules", "-Rules", "+Settings", "-Settings", "+Status",
      "-Status", "+Traffic",
    ]);
  });

  it("hands the Settings view the credentials", async () => {
    await boot();
    await go("Settings");
    expect(screen.getByText("creds: proxy.test:8000")).toBeTruthy();
  });
});

describe("signing out", () => {
  beforeEach(() => {
    program().answer("bootstrap", signedIn);
  });

  it("waits for gate_sign_out, shows the card, then boots again", async () => {
    await boot();
    await go("Settings");
    const done = program().hold("gate_sign_out");
    program().answer("bootstrap", signedOut);

    await go("Sign out");
    expect(heading()).toBe("Settings");
    expect(program().count("bootstrap")).toBe(1);

    done.resolve(null);
    await settle();
    expect(card()).toBeTruthy();
    expect(document.querySelector(".sidebar")).toBeNull();
    const names = program().names().filter((n) => n !== "plugin:updater|check");
    expect(names.slice(-2)).toEqual(["gate_sign_out", "bootstrap"]);
  });

  it("keeps the shell when gate_sign_out is refused", async () => {
    await boot();
    await go("Settings");
    program().reject("gate_sign_out", "Couldn't sign out.");
    await go("Sign out");

    expect(card()).toBeNull();
    expect(heading()).toBe("Settings");
    expect(document.body.textContent).not.toContain("Couldn't sign out.");
    expect(program().count("bootstrap")).toBe(1);
  });

  it("shows the card even when the bootstrap after it rejects", async () => {
    await boot();
    await go("Settings");
    program().reject("bootstrap", "gone");
    await go("Sign out");
    expect(card()).toBeTruthy();
    expect(document.querySelector(".error-text")).toBeNull();
  });

  it("opens Status, not the view shown before, at the next sign-in", async () => {
    await boot();
    await go("Rules");
    await go("Settings");
    program().answer("bootstrap", signedOut);
    await go("Sign out");
    expect(card()).toBeTruthy();

    program().answer("bootstrap", signedIn);
    await signIn();
    expect(heading()).toBe("Status");
    expect(navButtons().map((b) => b.classList.contains("active"))).toEqual([true, false, false, false]);
  });
});
