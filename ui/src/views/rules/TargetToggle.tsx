import { type Segment, Segmented } from "../../Segmented";
import type { RuleTarget } from "../../types";

const targets: ReadonlyArray<Segment<RuleTarget>> = [
  { value: "proxy", text: "Proxy" },
  { value: "direct", text: "Direct" },
];

export function TargetToggle({ value, onChange }: { value: RuleTarget; onChange: (target: RuleTarget) => void }) {
  return <Segmented small segments={targets} value={value} onChange={onChange} />;
}
