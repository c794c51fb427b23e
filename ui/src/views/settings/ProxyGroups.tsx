import { useState } from "preact/hooks";
import * as commands from "../../commands";
import { placeLabel } from "../../format";
import { applyAnswer, useLoadAtMount } from "../../lifecycle";
import { type Segment, Segmented } from "../../Segmented";
import type { Creds, ProxyMode } from "../../types";
import { Group } from "./parts";

const modes: ReadonlyArray<Segment<ProxyMode>> = [
  { value: "pac", text: "PAC split tunneling" },
  { value: "fixed", text: "Fixed proxy (fallback)" },
];

/** The upstream as of the last sign-in, read only. */
export function ProxyGroup({ creds }: { creds: Creds | null }) {
  return (
    <Group label="Proxy">
      <div class="stack">
        <div class="kv">
          <span class="dim">Upstream</span>
          <span class="mono">{creds ? `${creds.host}:${creds.port}` : "—"}</span>
        </div>
        <div class="kv">
          <span class="dim">Default region</span>
          <span>{creds ? placeLabel(creds.country, creds.geo) : "—"}</span>
        </div>
      </div>
      <p class="hint">Proxy credentials are supplied by the app and never shown or editable here.</p>
    </Group>
  );
}

export function ProxyModeGroup() {
  const [mode, setMode] = useState<ProxyMode | null>(null);
  const [changed, setChanged] = useState(false);
  const mounted = useLoadAtMount(commands.getRules, (rules) => setMode(rules.mode));

  const choose = (next: ProxyMode) =>
    applyAnswer(mounted, () => commands.setProxyMode(next), (rules) => {
      setMode(rules.mode);
      setChanged(true);
    });

  return (
    <Group label="Proxy mode">
      <div class="row">
        <Segmented label="Proxy mode" segments={modes} value={mode} disabled={mode === null} onChange={choose} />
      </div>
      <p class="hint">
        PAC mode routes per your Rules and sends unmatched domains direct — the point of the app. Fixed mode sends
        everything through the relay; use it if PAC handling misbehaves.
      </p>
      {changed && (
        <p class="hint" style={{ color: "var(--accent)" }}>
          Relaunch Chrome from the Status tab to apply the new mode.
        </p>
      )}
    </Group>
  );
}
