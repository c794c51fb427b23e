import { render, screen } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import type { BandwidthState } from "../../types";
import { BandwidthCard, BandwidthMeter } from "./BandwidthCard";
import { MB, advance, noLimits, settle, withFakeProgram } from "../../test/fakeProgram";

const program = withFakeProgram();

const limitNotice =
  "Bandwidth limit reached — the relay was stopped. Raise the limit in Settings or wait for the monthly reset.";

function meterParts(meter: Element) {
  const value = meter.querySelector(".figure") as HTMLElement;
  const fill = meter.querySelector(".progress-fill") as HTMLElement;
  return {
    label: meter.querySelector(".label")?.textContent,
    value: value.textContent,
    valueColour: value.style.color,
    width: fill.style.width,
    fillColour: fill.style.background,
    warning: meter.textContent?.includes("approaching limit") ?? false,
  };
}

describe("BandwidthMeter", () => {
  it.each([
    { used: 0, limit: 0, value: "0 B / no limit", width: "0%", warning: false },
    { used: 900 * MB, limit: 0, value: "900.00 MB / no limit", width: "0%", warning: false },
    { used: 2 * MB, limit: 10 * MB, value: "2.00 MB / 10.00 MB", width: "20%", warning: false },
    { used: 8 * MB - 1, limit: 10 * MB, value: "8.00 MB / 10.00 MB", width: `${((8 * MB - 1) / (10 * MB)) * 100}%`, warning: false },
    { used: 8 * MB, limit: 10 * MB, value: "8.00 MB / 10.00 MB", width: "80%", warning: true },
    { used: 25 * MB, limit: 10 * MB, value: "25.00 MB / 10.00 MB", width: "100%", warning: true },
  ])("$used of $limit bytes reads $value, bar $width, warning $warning", ({ used, limit, value, width, warning }) => {
    const { container } = render(<BandwidthMeter label="Bandwidth · this session" used={used} limit={limit} />);
    expect(meterParts(container.firstElementChild!)).toEqual({
      label: "Bandwidth · this session",
      value,
      valueColour: warning ? "var(--danger)" : "",
      width,
      fillColour: warning ? "var(--danger)" : "var(--accent)",
      warning,
    });
  });
});

describe("BandwidthCard", () => {
  const state = (change: Partial<BandwidthState>): BandwidthState => ({ ...noLimits, ...change });

  it("shows nothing until the first answer, then the session meter above the month meter", async () => {
    const pending = program().hold("bandwidth_state");
    const { container } = render(<BandwidthCard />);
    expect(container.textContent).toBe("");
    pending.resolve(state({ sessionBytes: 3 * MB, monthBytes: 50 * MB, monthLimit: 100 * MB }));
    await settle();
    const meters = [...container.querySelectorAll(".card > .stack")].map(meterParts);
    expect(meters.map((m) => [m.label, m.value])).toEqual([
      ["Bandwidth · this session", "3.00 MB / no limit"],
      ["Bandwidth · this month", "50.00 MB / 100.00 MB"],
    ]);
    expect(screen.queryByText(limitNotice)).toBeNull();
  });

  it("polls every second and keeps the last state when a poll fails", async () => {
    render(<BandwidthCard />);
    await settle();
    expect(program().count("bandwidth_state")).toBe(1);
    program().answer("bandwidth_state", state({ sessionBytes: 2 * MB }));
    await advance(1_000);
    expect(program().count("bandwidth_state")).toBe(2);
    expect(screen.getByText("2.00 MB / no limit")).toBeTruthy();
    program().reject("bandwidth_state", "Sign in first.");
    await advance(1_000);
    expect(program().count("bandwidth_state")).toBe(3);
    expect(screen.getByText("2.00 MB / no limit")).toBeTruthy();
  });

  it("stops the relay once each time the state turns over the limit, whether or not the stop succeeds", async () => {
    const over = state({ sessionBytes: 10 * MB, sessionLimit: 10 * MB, overLimit: true });
    program().answer("bandwidth_state", over);
    program().reject("relay_stop", "no relay");
    render(<BandwidthCard />);
    await settle();
    expect(screen.getByText(limitNotice).className).toBe("notice danger");
    await advance(3_000);
    expect(program().count("bandwidth_state")).toBe(4);
    expect(program().count("relay_stop")).toBe(1);

    program().answer("bandwidth_state", state({ sessionLimit: 10 * MB }));
    await advance(2_000);
    expect(screen.queryByText(limitNotice)).toBeNull();
    expect(program().count("relay_stop")).toBe(1);

    program().answer("relay_stop", null);
    program().answer("bandwidth_state", over);
    await advance(3_000);
    expect(program().count("relay_stop")).toBe(2);
    expect(screen.getByText(limitNotice)).toBeTruthy();
  });

  it("does not stop the relay for an answer that arrives after the card is gone", async () => {
    const pending = program().hold("bandwidth_state");
    const { unmount } = render(<BandwidthCard />);
    unmount();
    pending.resolve(state({ overLimit: true }));
    await advance(5_000);
    expect(program().count("relay_stop")).toBe(0);
    expect(program().count("bandwidth_state")).toBe(1);
  });
});
