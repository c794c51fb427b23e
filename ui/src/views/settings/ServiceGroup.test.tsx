import { fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { settle, withFakeProgram } from "../../test/fakeProgram";
import { ServiceGroup } from "./ServiceGroup";

const program = withFakeProgram();

const button = () => screen.getByRole("button", { name: /^Check/ }) as HTMLButtonElement;
const resultText = () => document.querySelector(".result-text") as HTMLElement | null;

describe("ServiceGroup", () => {
  it.each([
    ["a configured service", { configured: true, detail: "Broker reachable" }, "Broker reachable", "var(--ok)"],
    ["a service that is not configured", { configured: false, detail: "No broker set" }, "No broker set", "var(--danger)"],
  ])("shows the answer's detail for %s", async (_, health, text, colour) => {
    program().answer("check_service", health);
    render(<ServiceGroup />);
    fireEvent.click(button());
    await settle();
    expect(resultText()?.textContent).toBe(text);
    expect(resultText()?.style.color).toBe(colour);
  });

  it.each([
    ["a text as it is", "Service check timed out", "Service check timed out"],
    ["a GateError as the fixed text", { kind: "network", message: "connection refused" }, "Can't reach the credential service"],
  ])("shows a rejection that is %s, in the danger colour", async (_, rejection, text) => {
    program().reject("check_service", rejection);
    render(<ServiceGroup />);
    fireEvent.click(button());
    await settle();
    expect(resultText()?.textContent).toBe(text);
    expect(resultText()?.style.color).toBe("var(--danger)");
    expect(button().disabled).toBe(false);
  });

  it("reads Checking… and is disabled while out, with the last result cleared", async () => {
    program().answer("check_service", { configured: true, detail: "ok" });
    render(<ServiceGroup />);
    fireEvent.click(button());
    await settle();

    const pending = program().hold("check_service");
    fireEvent.click(button());
    await settle();
    expect(button().textContent).toBe("Checking…");
    expect(button().disabled).toBe(true);
    expect(resultText()).toBeNull();

    pending.resolve({ configured: true, detail: "ok again" });
    await settle();
    expect(button().textContent).toBe("Check service");
    expect(button().disabled).toBe(false);
    expect(resultText()?.textContent).toBe("ok again");
  });
});
