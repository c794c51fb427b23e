import { useState } from "preact/hooks";
import * as commands from "../../commands";
import { applyAnswer, useLoadAtMount, useTimeouts } from "../../lifecycle";
import { Group } from "./parts";

export const savedMarkMs = 2_500;

const bytesPerMb = 1024 * 1024;

/** A limit field's text as whole megabytes: anything that is not a number counts as none. */
export function limitFromText(text: string): number {
  const value = Number(text);
  return Number.isNaN(value) ? 0 : Math.max(0, Math.floor(value));
}

const fieldFromBytes = (bytes: number) => String(Math.round(bytes / bytesPerMb));

function LimitField({ label, value, onInput }: { label: string; value: string; onInput: (text: string) => void }) {
  return (
    <label class="field-group">
      <span class="label">{label}</span>
      <input
        class="field limit-field"
        type="number"
        min="0"
        aria-label={label}
        value={value}
        onInput={(e) => onInput(e.currentTarget.value)}
      />
    </label>
  );
}

export function LimitsGroup() {
  const [sessionText, setSessionText] = useState("0");
  const [monthText, setMonthText] = useState("0");
  const [saved, setSaved] = useState(false);
  // Every save keeps its own timer, so the first of two quick saves hides the mark early.
  const later = useTimeouts();

  const mounted = useLoadAtMount(commands.bandwidthState, (state) => {
    setSessionText(fieldFromBytes(state.sessionLimit));
    setMonthText(fieldFromBytes(state.monthLimit));
  });

  const save = () => {
    const sessionMb = limitFromText(sessionText);
    const monthMb = limitFromText(monthText);
    applyAnswer(mounted, () => commands.setBandwidthLimits(sessionMb, monthMb), () => {
      setSessionText(String(sessionMb));
      setMonthText(String(monthMb));
      setSaved(true);
      later(() => setSaved(false), savedMarkMs);
    });
  };

  return (
    <Group label="Bandwidth limits">
      <div class="row wrap" style={{ alignItems: "flex-end" }}>
        <LimitField label="Session (MB)" value={sessionText} onInput={setSessionText} />
        <LimitField label="Month (MB)" value={monthText} onInput={setMonthText} />
        <button type="button" class="btn btn-secondary btn-small" onClick={save}>
          Save limits
        </button>
        {saved && (
          <span class="result-text" style={{ color: "var(--ok)" }}>
            Saved
          </span>
        )}
      </div>
      <p class="hint">
        0 means unlimited. Counter and bar turn red at 80%; at 100% the relay stops. The monthly counter persists across
        launches and resets each calendar month.
      </p>
    </Group>
  );
}
