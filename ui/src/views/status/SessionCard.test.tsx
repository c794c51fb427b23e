import { fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";
import type { SessionState } from "../../types";
import { SessionCard, exitPresets, rotationModes } from "./SessionCard";
import { advance, settle, stickySession, withFakeProgram } from "../../test/fakeProgram";

const program = withFakeProgram();

const session = (change: Partial<SessionState>): SessionState => ({ ...stickySession, ...change });

async function renderCard(state: SessionState = stickySession, { open = true } = {}) {
  program().answer("session_state", state);
  const onSlotChange = vi.fn();
  const view = render(<SessionCard onSlotChange={onSlotChange} />);
  await settle();
  if (open) fireEvent.click(screen.getByRole("button", { name: "Session settings" }));
  return { ...view, onSlotChange };
}

const slider = () => screen.getByRole("slider", { name: "Sticky duration" }) as HTMLInputElement;
const locationList = () => screen.getByRole("combobox", { name: "Exit location" }) as HTMLSelectElement;
const modeButton = (text: string) => screen.getByRole("button", { name: text }) as HTMLButtonElement;

describe("SessionCard", () => {
  it("is not shown while no session has been read", async () => {
    program().reject("session_state", "Sign in before adjusting the session.");
    const { container } = render(<SessionCard onSlotChange={() => {}} />);
    await advance(3_000);
    expect(program().count("session_state")).toBe(4);
    expect(container.textContent).toBe("");
  });

  it.each([
    { mode: "sticky", remainingSecs: 125, label: "Session · time left", big: "02:05", sliderOn: true },
    { mode: "sticky", remainingSecs: null, label: "Session · time left", big: "00:00", sliderOn: true },
    { mode: "rotate", remainingSecs: null, label: "Session · mode", big: "Every request", sliderOn: false },
    { mode: "hold", remainingSecs: null, label: "Session · mode", big: "Held", sliderOn: false },
  ] as const)("in $mode mode with $remainingSecs s left reads $big", async ({ mode, remainingSecs, label, big, sliderOn }) => {
    await renderCard(session({ mode, remainingSecs, geo: "city_los_angeles" }));
    expect(screen.getByText(label)).toBeTruthy();
    expect(document.querySelector(".countdown")?.textContent).toBe(big);
    expect(screen.getByText("Los Angeles (US) · applies to new connections")).toBeTruthy();
    expect(slider().disabled).toBe(!sliderOn);
    const active = rotationModes.filter((m) => modeButton(m.text).classList.contains("active"));
    expect(active.map((m) => m.value)).toEqual([mode]);
  });

  it("follows the countdown from poll to poll", async () => {
    await renderCard(session({ remainingSecs: 61 }), { open: false });
    program().answer("session_state", session({ remainingSecs: 60 }));
    await advance(1_000);
    expect(document.querySelector(".countdown")?.textContent).toBe("01:00");
  });

  it("opens and closes its settings panel", async () => {
    await renderCard(stickySession, { open: false });
    const title = screen.getByRole("button", { name: "Session settings" });
    expect(title.getAttribute("aria-expanded")).toBe("false");
    expect(title.querySelector(".panel-marker")?.textContent).toBe("▸");
    expect(screen.queryByRole("slider")).toBeNull();
    fireEvent.click(title);
    expect(title.getAttribute("aria-expanded")).toBe("true");
    expect(screen.getByText("Capped at 30 min — the upstream's server-side sticky window expires around there.")).toBeTruthy();
    expect(screen.getByText("Changing location starts a fresh session on a new exit.")).toBeTruthy();
    fireEvent.click(title);
    expect(screen.queryByRole("slider")).toBeNull();
  });

  it("shows a slider step at once and sends every step", async () => {
    await renderCard(session({ durationSecs: 630 }));
    expect(screen.getByText("11 min")).toBeTruthy();
    expect([slider().min, slider().max, slider().step, slider().value]).toEqual(["1", "30", "1", "11"]);
    const pending = program().hold("session_set_duration");
    fireEvent.input(slider(), { target: { value: "7" } });
    expect(screen.getByText("7 min")).toBeTruthy();
    fireEvent.input(slider(), { target: { value: "8" } });
    expect(screen.getByText("8 min")).toBeTruthy();
    expect(program().argsOf("session_set_duration")).toEqual([{ minutes: 7 }, { minutes: 8 }]);
    expect(modeButton("Sticky").disabled).toBe(false);
    pending.resolve(session({ durationSecs: 480, remainingSecs: 479 }));
    await settle();
    expect(document.querySelector(".countdown")?.textContent).toBe("07:59");
  });

  it.each([
    { action: "New Identity", command: "session_new_identity", args: {} },
    { action: "Rotate every request", command: "session_set_mode", args: { mode: "rotate" } },
    { action: "Hold", command: "session_set_mode", args: { mode: "hold" } },
    { action: "Sticky", command: "session_set_mode", args: { mode: "sticky" } },
  ])("$action sends $command, holds the controls while it is out and shows its answer", async ({ action, command, args }) => {
    await renderCard();
    const pending = program().hold(command);
    fireEvent.click(modeButton(action));
    await settle();
    expect(program().argsOf(command)).toEqual([args]);
    const held = [modeButton("New Identity"), ...rotationModes.map((m) => modeButton(m.text)), locationList()];
    expect(held.map((control) => control.disabled)).toEqual(held.map(() => true));
    pending.resolve(session({ mode: "hold", remainingSecs: null }));
    await settle();
    expect(document.querySelector(".countdown")?.textContent).toBe("Held");
    expect(modeButton("New Identity").disabled).toBe(false);
  });

  it("shows nothing for a refused action and frees the controls", async () => {
    await renderCard();
    program().reject("session_set_mode", "unknown session mode: x");
    fireEvent.click(modeButton("Hold"));
    await settle();
    expect(screen.queryByText(/unknown session mode/)).toBeNull();
    expect(modeButton("Hold").disabled).toBe(false);
    expect(modeButton("Sticky").classList.contains("active")).toBe(true);
  });

  it("lists the eight presets with the session's one chosen, and sends the chosen preset", async () => {
    await renderCard(session({ geo: "city_chicago" }));
    const options = [...locationList().options];
    expect(options.map((o) => [o.text, o.value])).toEqual(exitPresets.map((p) => [p.label, `${p.country}/${p.geo}`]));
    expect(locationList().value).toBe("us/city_chicago");
    program().answer("session_set_geo", session({ geo: "city_miami", slot: "654321" }));
    fireEvent.change(locationList(), { target: { value: "us/city_miami" } });
    await settle();
    expect(program().argsOf("session_set_geo")).toEqual([{ country: "us", geo: "city_miami" }]);
    expect(locationList().value).toBe("us/city_miami");
    expect(screen.getByText("Miami (US) · applies to new connections")).toBeTruthy();
  });

  it.each([
    { country: "us", geo: "city_paris", entry: "Paris (US)" },
    { country: "ca", geo: "city_reno", entry: "Reno (CA)" },
  ])("puts $country/$geo first as $entry, chosen, and choosing it sends nothing", async ({ country, geo, entry }) => {
    await renderCard(session({ country, geo }));
    const first = locationList().options[0];
    expect([first.text, first.value, locationList().options.length]).toEqual([entry, "custom", 9]);
    expect(locationList().value).toBe("custom");
    fireEvent.change(locationList(), { target: { value: "custom" } });
    await settle();
    expect(program().count("session_set_geo")).toBe(0);
    expect(locationList().disabled).toBe(false);
  });

  it("reports a changed slot, but not the first one nor a repeated one", async () => {
    const { onSlotChange } = await renderCard(session({ slot: "111111" }), { open: false });
    await advance(1_000);
    expect(onSlotChange).not.toHaveBeenCalled();
    program().answer("session_state", session({ slot: "222222" }));
    await advance(1_000);
    await advance(1_000);
    expect(onSlotChange).toHaveBeenCalledTimes(1);
  });
});
