import { fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { settle, withFakeProgram } from "../../test/fakeProgram";
import { ServiceGroup } from "./ServiceGroup";

const program = withFakeProgram();

const button = () => screen.getByRole("button", { name: /^Check/ }) as HTMLButtonElement;
const resultText = () => document.querySelector(".result-text") as HTMLElement | null;

describe("ServiceGroup", () => {
  it.each([
    ["the answer's detail for a configured service", "answer", { configured: true, detail: "Broker reachable" }, "Broker reachable", "var(--ok)"],
    ["the answer's detail for a service that is not configured", "answer", { configured: false, detail: "No broker set" }, "No broker set", "var(--danger)"],
    ["a text rejection as it is", "reject", "Service check timed out", "Service check timed out", "var(--danger)"],
    ["a GateError rejection as the fixed text", "reject", { kind: "network", message: "connection refused" }, "Can't reach the credential service", "var(--danger)"],
  ] as const)("shows %s, and the button is free again", async (_, outcome, value, text, colour) => {
    program()[outcome]("check_service", value);
    render(<ServiceGroup />);
    fireEvent.click(button());
    await settle();
    expect(resultText()?.textContent).toBe(text);
    expect(resultText()?.style.color).toBe(colour);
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
