import { useRef, useState } from "preact/hooks";
import * as commands from "../../commands";
import { formatCountdown, placeLabel } from "../../format";
import { useMounted, usePoll } from "../../lifecycle";
import { type Segment, Segmented } from "../../Segmented";
import type { SessionMode, SessionState } from "../../types";

export const sessionPollMs = 1_000;

export const exitPresets: ReadonlyArray<{ label: string; country: string; geo: string }> = [
  { label: "Reno, NV · US", country: "us", geo: "city_reno" },
  { label: "Los Angeles, CA · US", country: "us", geo: "city_los_angeles" },
  { label: "New York, NY · US", country: "us", geo: "city_new_york" },
  { label: "Chicago, IL · US", country: "us", geo: "city_chicago" },
  { label: "Miami, FL · US", country: "us", geo: "city_miami" },
  { label: "Dallas, TX · US", country: "us", geo: "city_dallas" },
  { label: "Seattle, WA · US", country: "us", geo: "city_seattle" },
  { label: "Ashburn, VA · US", country: "us", geo: "city_ashburn" },
];

export const rotationModes: ReadonlyArray<Segment<SessionMode>> = [
  { value: "sticky", text: "Sticky" },
  { value: "rotate", text: "Rotate every request" },
  { value: "hold", text: "Hold" },
];

const maxStickyMinutes = 30;
const customLocation = "custom";

const presetKey = (country: string, geo: string) => `${country}/${geo}`;

function headline(session: SessionState) {
  switch (session.mode) {
    case "sticky":
      return formatCountdown(session.remainingSecs ?? 0);
    case "rotate":
      return "Every request";
    case "hold":
      return "Held";
  }
}

/**
 * The upstream identity. `onSlotChange` fires when an answer carries another slot than the last
 * one seen, so the view can look up the new exit; the first slot after mount only sets the mark.
 */
export function SessionCard({ onSlotChange }: { onSlotChange: () => void }) {
  const [session, setSession] = useState<SessionState | null>(null);
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const lastSlot = useRef<string | null>(null);
  const mounted = useMounted();

  const store = (next: SessionState) => {
    if (!mounted.current) return;
    setSession(next);
    const seenBefore = lastSlot.current !== null;
    const changed = next.slot !== lastSlot.current;
    lastSlot.current = next.slot;
    if (seenBefore && changed) onSlotChange();
  };

  usePoll(() => {
    commands.sessionState().then(store, () => {});
  }, sessionPollMs);

  // Session actions fail silently: the next poll shows whatever the session really is.
  const act = async (action: () => Promise<SessionState>) => {
    setBusy(true);
    try {
      store(await action());
    } catch {
      // nothing to show
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  if (!session) return null;

  const setDuration = (minutes: number) => {
    setSession((current) => current && { ...current, durationSecs: minutes * 60 });
    commands.sessionSetDuration(minutes).then(store, () => {});
  };

  const chooseLocation = (key: string) => {
    const preset = exitPresets.find((p) => presetKey(p.country, p.geo) === key);
    if (preset) void act(() => commands.sessionSetGeo(preset.country, preset.geo));
  };

  const isPreset = exitPresets.some((p) => p.country === session.country && p.geo === session.geo);
  const sticky = session.mode === "sticky";

  return (
    <section class="card stack">
      <div class="row between">
        <div class="stack">
          <span class="label">Session · {sticky ? "time left" : "mode"}</span>
          <span class="countdown">{headline(session)}</span>
          <span class="hint">{placeLabel(session.country, session.geo)} · applies to new connections</span>
        </div>
        <button
          type="button"
          class="btn btn-secondary"
          disabled={busy}
          onClick={() => act(commands.sessionNewIdentity)}
        >
          New Identity
        </button>
      </div>
      <button type="button" class="panel-title" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span class="panel-marker" aria-hidden="true">
          ▸
        </span>
        Session settings
      </button>
      {open && (
        <div class="stack loose">
          <div class="stack">
            <span class="label">Rotation</span>
            <Segmented
              segments={rotationModes}
              value={session.mode}
              disabled={busy}
              onChange={(mode) => act(() => commands.sessionSetMode(mode))}
            />
          </div>
          <div class="stack">
            <div class="row between">
              <span class="label">Sticky duration</span>
              <span class="figure">{Math.round(session.durationSecs / 60)} min</span>
            </div>
            <input
              type="range"
              class="slider"
              aria-label="Sticky duration"
              min={1}
              max={maxStickyMinutes}
              step={1}
              value={Math.round(session.durationSecs / 60)}
              disabled={!sticky}
              onInput={(e) => setDuration(Number(e.currentTarget.value))}
            />
            <p class="hint">
              Capped at {maxStickyMinutes} min — the upstream's server-side sticky window expires around there.
            </p>
          </div>
          <div class="stack">
            <span class="label">Exit location</span>
            <select
              class="field"
              aria-label="Exit location"
              value={isPreset ? presetKey(session.country, session.geo) : customLocation}
              disabled={busy}
              onChange={(e) => chooseLocation(e.currentTarget.value)}
            >
              {!isPreset && <option value={customLocation}>{placeLabel(session.country, session.geo)}</option>}
              {exitPresets.map((p) => (
                <option key={presetKey(p.country, p.geo)} value={presetKey(p.country, p.geo)}>
                  {p.label}
                </option>
              ))}
            </select>
            <p class="hint">Changing location starts a fresh session on a new exit.</p>
          </div>
        </div>
      )}
    </section>
  );
}
