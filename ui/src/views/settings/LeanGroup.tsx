import { useState } from "preact/hooks";
import * as commands from "../../commands";
import { formatBytes } from "../../format";
import { applyAnswer, useLoadAtMount } from "../../lifecycle";
import type { LeanState } from "../../types";
import { Group, OnOff } from "./parts";

/** Lean mode and what it saved, as loaded or as the last toggle answered: never polled. */
export function LeanGroup() {
  const [lean, setLean] = useState<LeanState>({ enabled: false, savedBytes: 0 });
  const mounted = useLoadAtMount(commands.leanState, setLean);

  return (
    <Group label="Lean mode">
      <div class="row">
        <OnOff
          label="Lean mode"
          value={lean.enabled}
          onChange={(on) => applyAnswer(mounted, () => commands.setLeanMode(on), setLean)}
        />
      </div>
      <p class="hint">
        {"Drops images, video, and fonts to save bandwidth. This can only filter "}
        <b>unencrypted HTTP</b>
        {
          " responses — HTTPS bodies are opaque without TLS interception, which this app deliberately doesn't do, so the effect on modern sites is limited. It will visibly break some pages."
        }
      </p>
      {lean.enabled && <p class="hint">Saved this run: {formatBytes(lean.savedBytes)}</p>}
    </Group>
  );
}
