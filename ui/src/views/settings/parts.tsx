// The building blocks every settings group shares.
import type { ComponentChildren } from "preact";
import { useEffect } from "preact/hooks";
import { useMounted } from "../status/lifecycle";

/** The outcome of a one-off action, shown beside its button. */
export interface Result {
  ok: boolean;
  text: string;
}

/** One group of settings: a card headed by its label. */
export function Group({ label, children }: { label: string; children: ComponentChildren }) {
  return (
    <section class="card stack" aria-label={label}>
      <h2 class="label">{label}</h2>
      {children}
    </section>
  );
}

/** Two segments "Off" and "On"; the active side can be clicked again and sends again. */
export function OnOff({ label, value, onChange }: { label: string; value: boolean; onChange: (on: boolean) => void }) {
  return (
    <div class="seg" role="group" aria-label={label}>
      {[false, true].map((side) => (
        <button
          key={String(side)}
          type="button"
          class={side === value ? "seg-btn active" : "seg-btn"}
          aria-pressed={side === value}
          onClick={() => onChange(side)}
        >
          {side ? "On" : "Off"}
        </button>
      ))}
    </div>
  );
}

/** A titled explanation at the left and its Off/On pair at the right. */
export function OptionRow({ title, value, onChange, children }: {
  title: string;
  value: boolean;
  onChange: (on: boolean) => void;
  children: ComponentChildren;
}) {
  return (
    <div class="option-row">
      <div class="option-text">
        <span>{title}</span>
        <p class="hint">{children}</p>
      </div>
      <OnOff label={title} value={value} onChange={onChange} />
    </div>
  );
}

export function ResultText({ result }: { result: Result | null }) {
  if (!result) return null;
  return (
    <span class="result-text" style={{ color: result.ok ? "var(--ok)" : "var(--danger)" }}>
      {result.text}
    </span>
  );
}

/**
 * Loads a group's values once at mount; a refused load leaves the start values. Returns the
 * mounted flag, which every later answer checks too.
 */
export function useLoadAtMount<T>(load: () => Promise<T>, apply: (value: T) => void) {
  const mounted = useMounted();
  useEffect(() => applyAnswer(mounted, load, apply), []);
  return mounted;
}

/**
 * Runs a setting's command; its answer is applied only while the view is shown, and a refusal
 * changes nothing that is shown.
 */
export function applyAnswer<T>(mounted: { current: boolean }, send: () => Promise<T>, apply: (answer: T) => void) {
  send().then(
    (answer) => {
      if (mounted.current) apply(answer);
    },
    () => {},
  );
}
