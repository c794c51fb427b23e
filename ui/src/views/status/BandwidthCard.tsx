import { useRef, useState } from "preact/hooks";
import * as commands from "../../commands";
import { formatBytes } from "../../format";
import { applyAnswer, useMounted, usePoll } from "../../lifecycle";
import type { BandwidthState } from "../../types";

export const bandwidthPollMs = 1_000;

const warnRatio = 0.8;

/** One use-against-limit meter; a limit of 0 means there is none. */
export function BandwidthMeter({ label, used, limit }: { label: string; used: number; limit: number }) {
  const ratio = limit > 0 ? Math.min(used / limit, 1) : 0;
  const warning = limit > 0 && ratio >= warnRatio;
  const colour = warning ? "var(--danger)" : "var(--accent)";
  return (
    <div class="stack">
      <div class="row between">
        <span class="label">{label}</span>
        <span class="figure" style={warning ? { color: "var(--danger)" } : undefined}>
          {formatBytes(used)} / {limit > 0 ? formatBytes(limit) : "no limit"}
        </span>
      </div>
      <div class="progress">
        <div class="progress-fill" style={{ width: `${ratio * 100}%`, background: colour }} />
      </div>
      {warning && <span class="error-text">approaching limit</span>}
    </div>
  );
}

/** Per-run and monthly use; stops the relay once each time the state turns over a limit. */
export function BandwidthCard() {
  const [state, setState] = useState<BandwidthState | null>(null);
  const stoppedByLimit = useRef(false);
  const mounted = useMounted();

  usePoll(
    () =>
      applyAnswer(mounted, commands.bandwidthState, (next) => {
        setState(next);
        if (next.overLimit && !stoppedByLimit.current) {
          stoppedByLimit.current = true;
          commands.relayStop().catch(() => {});
        } else if (!next.overLimit) {
          stoppedByLimit.current = false;
        }
      }),
    bandwidthPollMs,
  );

  if (!state) return null;

  return (
    <section class="card stack">
      {state.overLimit && (
        <div class="notice danger" role="alert">
          Bandwidth limit reached — the relay was stopped. Raise the limit in Settings or wait for the monthly reset.
        </div>
      )}
      <BandwidthMeter label="Bandwidth · this session" used={state.sessionBytes} limit={state.sessionLimit} />
      <BandwidthMeter label="Bandwidth · this month" used={state.monthBytes} limit={state.monthLimit} />
    </section>
  );
}
