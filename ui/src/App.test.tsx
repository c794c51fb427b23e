import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { useTransport } from "./commands";
import { deferred, fakeTransport, flush, viewLog } from "./testFakes";
import type { BootstrapState } from "./types";

// The views are stand-ins here: what the root hands them and when they are mounted is the subject.
vi.mock("./views/status/StatusView", async () => ({ StatusView: (await import("./testFakes")).stubView("Status") }));
vi.mock("./views/traffic/TrafficView", async () => ({ TrafficView: (await import("./testFakes")).stubView("Traffic") }));
vi.mock("./views/rules/RulesView", async () => ({ RulesView: (await import("./testFakes")).stubView("Rules") }));
vi.mock("./views/settings/SettingsView", async () => ({
  SettingsView: (await import("./testFakes")).stubView("Settings"),
}));

const stoppedRelay = { running: false, port: null, address: null };
const signedOut: BootstrapState = { signedIn: false, creds: null, relay: stoppedRelay, chromeDetected: false };
const creds = { host: "proxy.test", port: 8000, country: "us", geo: "city_reno" };
const signedIn: BootstrapState = { signedIn: true, creds, relay: stoppedRelay, chromeDetected: true };

let fake: ReturnType<typeof fakeTransport>;

beforeEach(() => {
  viewLog.length = 0;
  fake = fakeTransport({
    bootstrap: () => signedOut,
    gate_login: () => creds,
    gate_sign_out: () => null,
    "plugin:updater|check": () => null,
  });
  useTransport(fake.transport);
});

afterEach(() => {
  cleanup();
  useTransport(null);
});

const card = () => screen.queryByLabelText("Username");
const heading = () => document.querySelector(".view-heading")?.textContent ?? null;
const navButtons = () => Array.from(document.querySelectorAll<HTMLButtonElement>(".sidebar button"));

async function boot() {
  render(<App />);
  await flush();
}

async function signIn(user = "ann", pass = "secret") {
  fireEvent.input(screen.getByLabelText("Username"), { target: { value: user } });
  fireEvent.input(screen.getByLabelText("Password"), { target: { value: pass } });
  fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
  await flush();
}

async function go(text: string) {
  fireEvent.click(screen.getByRole("button", { name: text }));
  await flush();
}

describe("boot", () => {
  it.each<[string, () => unknown]>([
    ["answers signed out", () => signedOut],
    [
      "rejects",
      () => {
        throw "The program is not ready.";
      },
    ],
  ])("shows Loading… and then the sign-in card when bootstrap %s", async (_, reply) => {
    const answer = deferred();
    fake.replies.bootstrap = () => answer.promise;
    render(<App />);
    expect(document.body.textContent).toBe("Loading…");

    try {
      answer.resolve(reply());
    } catch (rejection) {
      answer.reject(rejection);
    }
    await flush();
    expect(card()).toBeTruthy();
    expect(document.querySelector(".sidebar")).toBeNull();
    expect(document.querySelector(".error-text")).toBeNull();
    expect(fake.names().filter((n) => n === "bootstrap")).toHaveLength(1);
  });

  it("goes from Loading… straight to Status when already signed in", async () => {
    const answer = deferred();
    fake.replies.bootstrap = () => answer.promise;
    render(<App />);
    expect(document.body.textContent).toBe("Loading…");

    answer.resolve(signedIn);
    await flush();
    expect(card()).toBeNull();
    expect(heading()).toBe("Status");
    expect(document.querySelector(".sidebar")).toBeTruthy();
    expect(screen.getByText("creds: proxy.test:8000")).toBeTruthy();
    expect(screen.getByText("chrome: true")).toBeTruthy();
    expect(fake.names()).not.toContain("gate_login");
  });
});

describe("signing in", () => {
  it("boots again and shows the shell, whatever that answer's signedIn says", async () => {
    await boot();
    fake.replies.bootstrap = () => ({ ...signedOut, creds, chromeDetected: true });
    await signIn();

    expect(fake.names().filter((n) => n !== "plugin:updater|check")).toEqual(["bootstrap", "gate_login", "bootstrap"]);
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
    fake.replies.bootstrap = () => {
      throw rejection;
    };
    await signIn();

    expect(card()).toBeTruthy();
    expect(document.querySelector(".error-text")?.textContent).toBe(text);
    expect(document.querySelector(".sidebar")).toBeNull();
  });

  it("stays on the card after a wrong password", async () => {
    await boot();
    fake.replies.gate_login = () => {
      throw { kind: "unauthorized", message: "invalid credentials" };
    };
    await signIn("ann", "wrong");
    expect(screen.getByText("Incorrect username or password")).toBeTruthy();
    expect((screen.getByLabelText("Password") as HTMLInputElement).value).toBe("wrong");
    expect(fake.names().filter((n) => n === "bootstrap")).toHaveLength(1);
  });

  it("gives each screen its own update notice, which checks again", async () => {
    await boot();
    expect(fake.names().filter((n) => n === "plugin:updater|check")).toHaveLength(1);
    await signIn();
    expect(fake.names().filter((n) => n === "plugin:updater|check")).toHaveLength(2);
  });
});

describe("the sidebar", () => {
  beforeEach(() => {
    fake.replies.bootstrap = () => signedIn;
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
    fake.replies.bootstrap = () => signedIn;
  });

  it("waits for gate_sign_out, shows the card, then boots again", async () => {
    await boot();
    await go("Settings");
    const done = deferred();
    fake.replies.gate_sign_out = () => done.promise;
    fake.replies.bootstrap = () => signedOut;

    await go("Sign out");
    expect(heading()).toBe("Settings");
    expect(fake.names().filter((n) => n === "bootstrap")).toHaveLength(1);

    done.resolve(null);
    await flush();
    expect(card()).toBeTruthy();
    expect(document.querySelector(".sidebar")).toBeNull();
    const names = fake.names().filter((n) => n !== "plugin:updater|check");
    expect(names.slice(-2)).toEqual(["gate_sign_out", "bootstrap"]);
  });

  it("keeps the shell when gate_sign_out is refused", async () => {
    await boot();
    await go("Settings");
    fake.replies.gate_sign_out = () => {
      throw "Couldn't sign out.";
    };
    await go("Sign out");

    expect(card()).toBeNull();
    expect(heading()).toBe("Settings");
    expect(document.body.textContent).not.toContain("Couldn't sign out.");
    expect(fake.names().filter((n) => n === "bootstrap")).toHaveLength(1);
  });

  it("shows the card even when the bootstrap after it rejects", async () => {
    await boot();
    await go("Settings");
    fake.replies.bootstrap = () => {
      throw "gone";
    };
    await go("Sign out");
    expect(card()).toBeTruthy();
    expect(document.querySelector(".error-text")).toBeNull();
  });

  it("opens Status, not the view shown before, at the next sign-in", async () => {
    await boot();
    await go("Rules");
    await go("Settings");
    fake.replies.bootstrap = () => signedOut;
    await go("Sign out");
    expect(card()).toBeTruthy();

    fake.replies.bootstrap = () => signedIn;
    await signIn();
    expect(heading()).toBe("Status");
    expect(navButtons().map((b) => b.classList.contains("active"))).toEqual([true, false, false, false]);
  });
});
