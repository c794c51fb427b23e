import type { RuleTarget } from "../../types";

const choices: ReadonlyArray<{ target: RuleTarget; text: string }> = [
  { target: "proxy", text: "Proxy" },
  { target: "direct", text: "Direct" },
];

export function TargetToggle({ value, onChange }: { value: RuleTarget; onChange: (target: RuleTarget) => void }) {
  return (
    <div class="seg small">
      {choices.map(({ target, text }) => (
        <button
          key={target}
          type="button"
          class={target === value ? "seg-btn active" : "seg-btn"}
          aria-pressed={target === value}
          onClick={() => onChange(target)}
        >
          {text}
        </button>
      ))}
    </div>
  );
}
