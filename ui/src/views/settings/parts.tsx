// The building blocks every settings group shares.
import type { ComponentChildren } from "preact";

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
