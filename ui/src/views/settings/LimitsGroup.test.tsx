import { fireEvent, render, screen } from "@testing-library/preact";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { advance, MB, noLimits, settle, withFakeProgram } from "../../test/fakeProgram";
import { LimitsGroup, limitFromText, savedMarkMs } from "./LimitsGroup";

const program = withFakeProgram();

const field = (name: string) => screen.getByRole("spinbutton", { name }) as HTMLInputElement;
const savedMark = () => screen.queryByText("Saved");

async function type(name: string, value: string) {
  fireEvent.input(field(name), { target: { value } });
  await settle();
}

async function save() {
  fireEvent.click(screen.getByRole("button", { name: "Save limits" }));
  await settle();
}

describe("limitFromText", () => {
  it.each([
    ["-5", 0],
    ["12.7", 12],
    ["", 0],
    ["abc", 0],
    ["250", 250],
    ["0.4", 0],
  ])("%j gives %i", (text, mb) => {
    expect(limitFromText(text)).toBe(mb);
  });
});

describe("LimitsGroup", () => {
  beforeEach(() => program().answer("set_bandwidth_limits", noLimits));

  it.each([
    ["-5", "12.7", 0, 12],
    ["", "abc", 0, 0],
  ])("saves %j and %j as %i and %i MB, and then the fields show those", async (session, month, sessionMb, monthMb) => {
    program().answer("bandwidth_state", { ...noLimits, sessionLimit: 40 * MB, monthLimit: 900 * MB });
    render(<LimitsGroup />);
    await settle();
    await type("Session (MB)", session);
    await type("Month (MB)", month);
    await save();
    expect(program().argsOf("set_bandwidth_limits")).toEqual([{ sessionMb, monthMb }]);
    expect([field("Session (MB)").value, field("Month (MB)").value]).toEqual([String(sessionMb), String(monthMb)]);
    expect(savedMark()?.style.color).toBe("var(--ok)");
  });

  it("keeps the typed texts and shows no mark when the program refuses the limits", async () => {
    program().reject("set_bandwidth_limits", "sessionMb out of range");
    render(<LimitsGroup />);
    await settle();
    await type("Session (MB)", "12.5");
    await save();
    expect(field("Session (MB)").value).toBe("12.5");
    expect(savedMark()).toBeNull();
  });

  it("shows Saved for 2.5 s after a save", async () => {
    render(<LimitsGroup />);
    await save();
    expect(savedMark()).not.toBeNull();
    await advance(savedMarkMs - 1);
    expect(savedMark()).not.toBeNull();
    await advance(1);
    expect(savedMark()).toBeNull();
  });

  it("lets the first of two quick saves clear the mark early, and the second's timer change nothing later", async () => {
    render(<LimitsGroup />);
    await save();
    await advance(1_000);
    await save();
    expect(savedMark()).not.toBeNull();
    await advance(savedMarkMs - 1_000);
    expect(savedMark()).toBeNull();
    await advance(1_000);
    expect(savedMark()).toBeNull();
    expect(program().count("set_bandwidth_limits")).toBe(2);
  });

  it("starts no timer for a save answered after unmount", async () => {
    const answer = program().hold("set_bandwidth_limits");
    const { unmount } = render(<LimitsGroup />);
    await save();
    unmount();
    answer.resolve(noLimits);
    await settle();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("drops its timers when unmounted", async () => {
    const { unmount } = render(<LimitsGroup />);
    await save();
    expect(vi.getTimerCount()).toBe(1);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});

