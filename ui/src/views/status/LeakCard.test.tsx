import { fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import type { LeakItem } from "../../types";
import { LeakCard } from "./LeakCard";
import { settle, withFakeProgram } from "../../test/fakeProgram";

const program = withFakeProgram();

const verifyButton = () => screen.getByRole("button", { name: /^Verif/ });

describe("LeakCard", () => {
  it("offers no check while the relay is stopped, and says why", () => {
    render(<LeakCard relayRunning={false} />);
    expect(verifyButton()).toHaveProperty("disabled", true);
    expect(verifyButton().title).toBe("Start the relay first");
    expect(screen.getByText("Start the relay to run the checks through it.")).toBeTruthy();
  });

  it("runs the check, reads Verifying… while it is out, and lists the items in order with coloured dots", async () => {
    const items: LeakItem[] = [
      { id: "a", label: "Exit address", status: "ok", detail: "203.0.113.7" },
      { id: "b", label: "WebRTC", status: "warn", detail: "may reveal" },
      { id: "c", label: "DNS", status: "fail", detail: "direct" },
      { id: "d", label: "Profile", status: "info", detail: "isolated" },
      { id: "e", label: "Odd", status: "unheard-of", detail: "?" },
    ];
    const pending = program().hold("leak_check");
    render(<LeakCard relayRunning={true} />);
    expect(verifyButton().title).toBe("");
    expect(screen.queryByText("Start the relay to run the checks through it.")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Verify" }));
    await settle();
    expect(verifyButton().textContent).toBe("Verifying…");
    expect(verifyButton()).toHaveProperty("disabled", true);

    pending.resolve(items);
    await settle();
    expect(verifyButton().textContent).toBe("Verify");
    expect(verifyButton()).toHaveProperty("disabled", false);
    const rows = [...document.querySelectorAll(".leak-row")];
    expect(rows.map((row) => row.textContent)).toEqual(items.map((item) => item.label + item.detail));
    const dots = rows.map((row) => (row.querySelector(".dot") as HTMLElement).style.background);
    expect(dots).toEqual(["var(--ok)", "var(--danger)", "var(--danger)", "var(--text-faint)", ""]);
  });

  it.each([
    ["a text rejection as it is", "Relay is not running.", "Relay is not running."],
    ["the fallback for anything else", { code: 7 }, "Leak check failed."],
  ])("shows %s", async (_, rejection, shown) => {
    program().reject("leak_check", rejection);
    render(<LeakCard relayRunning={true} />);
    fireEvent.click(verifyButton());
    await settle();
    expect(screen.getByText(shown).className).toBe("error-text");
    expect(verifyButton()).toHaveProperty("disabled", false);
  });

  it("clears the last error on a new check and keeps the list after the relay stops", async () => {
    program().reject("leak_check", "boom");
    const { rerender } = render(<LeakCard relayRunning={true} />);
    fireEvent.click(verifyButton());
    await settle();
    expect(screen.getByText("boom")).toBeTruthy();

    program().answer("leak_check", [{ id: "a", label: "Exit address", status: "ok", detail: "203.0.113.7" }]);
    fireEvent.click(verifyButton());
    await settle();
    expect(screen.queryByText("boom")).toBeNull();

    rerender(<LeakCard relayRunning={false} />);
    expect(screen.getByText("Exit address")).toBeTruthy();
    expect(verifyButton()).toHaveProperty("disabled", true);
  });
});
