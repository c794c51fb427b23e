import { fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { settle, withFakeProgram } from "../../test/fakeProgram";
import { PrivacyGroup } from "./PrivacyGroup";

const program = withFakeProgram();

const stillOpen = "The proxied Chrome is still open — close it fully, then clear.";

const clearNow = async () => {
  fireEvent.click(screen.getByRole("button", { name: "Clear now" }));
  await settle();
};

const resultText = () => document.querySelector(".result-text") as HTMLElement | null;

describe("PrivacyGroup Clear now", () => {
  it.each([
    ["one item, singular", "answer", 1, "Cleared 1 item.", "var(--ok)"],
    ["three items, plural", "answer", 3, "Cleared 3 items.", "var(--ok)"],
    ["nothing", "answer", 0, "Nothing to clear.", "var(--ok)"],
    ["a text rejection as it is", "reject", stillOpen, stillOpen, "var(--danger)"],
    ["the fallback for any other rejection", "reject", { code: 5 }, "Couldn't clear browsing data.", "var(--danger)"],
  ] as const)("shows %s", async (_, outcome, value, text, colour) => {
    program()[outcome]("clear_browsing_data", value);
    render(<PrivacyGroup />);
    await clearNow();
    expect(resultText()?.textContent).toBe(text);
    expect(resultText()?.style.color).toBe(colour);
  });

  it("forgets the last result while a new clear is out", async () => {
    program().answer("clear_browsing_data", 2);
    render(<PrivacyGroup />);
    await clearNow();
    expect(resultText()?.textContent).toBe("Cleared 2 items.");

    const second = program().hold("clear_browsing_data");
    await clearNow();
    expect(resultText()).toBeNull();
    second.resolve(0);
    await settle();
    expect(resultText()?.textContent).toBe("Nothing to clear.");
  });
});
