/** One segment of a segmented control: the value it stands for and its label. */
export interface Segment<T> {
  value: T;
  text: string;
}

/**
 * A row of segments with the current value's segment marked. Every segment sends its value when
 * clicked, the marked one too. `label` names the row as a group.
 */
export function Segmented<T>({ segments, value, onChange, label, small, disabled }: {
  segments: ReadonlyArray<Segment<T>>;
  value: T | null;
  onChange: (value: T) => void;
  label?: string;
  small?: boolean;
  disabled?: boolean;
}) {
  return (
    <div class={small ? "seg small" : "seg"} role={label === undefined ? undefined : "group"} aria-label={label}>
      {segments.map((segment) => (
        <button
          key={String(segment.value)}
          type="button"
          class={segment.value === value ? "seg-btn active" : "seg-btn"}
          aria-pressed={segment.value === value}
          disabled={disabled}
          onClick={() => onChange(segment.value)}
        >
          {segment.text}
        </button>
      ))}
    </div>
  );
}
