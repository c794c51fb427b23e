// The building blocks every settings group shares.
import type { ComponentChildren } from "preact";
import { type Segment, Segmented } from "../../Segmented";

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

const sides: ReadonlyArray<Segment<boolean>> = [
  { value: false, text: "Off" },
  { value: true, text: "On" },
];

/** Two segments "Off" and "On"; the active side can be clicked again and sends again. */
export function OnOff({ label, value, onChange }: { label: string; value: boolean; onChange: (on: boolean) => void }) {
  return <Segmented label={label} segments={sides} value={value} onChange={onChange} />;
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
