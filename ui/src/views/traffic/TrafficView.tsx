import { useCallback, useState } from "preact/hooks";
import * as commands from "../../commands";
import { formatBytes, formatCount } from "../../format";
import { applyAnswer, useMounted, usePoll, useTimeouts } from "../../lifecycle";
import type { RuleTarget, TrafficSnapshot } from "../../types";
import { TrafficRow } from "./TrafficRow";
import { useWindowedRows } from "./windowing";

const pollMs = 1000;
const noticeMs = 4000;

const emptySnapshot: TrafficSnapshot = { domains: [], totalRequests: 0, totalBytes: 0 };

const emptyHint =
  "No proxied traffic yet. Only domains routed through the relay appear here — direct domains bypass it entirely. Start the relay, launch Chrome, and browse.";

const rowOf = (target: EventTarget | null) =>
  target instanceof Element ? target.closest<HTMLElement>("tr[data-domain]") : null;

function routedText(domain: string, target: RuleTarget): string {
  return `${domain} → ${target === "proxy" ? "proxied" : "direct"}. Relaunch Chrome from Status to apply.`;
}

export function TrafficView() {
  const [snapshot, setSnapshot] = useState<TrafficSnapshot>(emptySnapshot);
  const [notice, setNotice] = useState<string | null>(null);
  const mounted = useMounted();
  const later = useTimeouts();

  const poll = () => applyAnswer(mounted, commands.trafficSnapshot, setSnapshot);

  usePoll(poll, pollMs);
  const { domains } = snapshot;
  // The domain whose row holds the keyboard's focus stays drawn wherever the table is scrolled.
  const [focused, setFocused] = useState<string | null>(null);
  const kept = focused === null ? null : domains.findIndex((entry) => entry.domain === focused);
  const { body, pieces, rowHeight } = useWindowedRows(domains.length, kept);
  const onFocusIn = (event: FocusEvent) => setFocused(rowOf(event.target)?.dataset.domain ?? null);
  // Focus that leaves for nothing (another window, a click on no control) comes back to where it
  // was, so the row is kept until another control takes the focus.
  const onFocusOut = (event: FocusEvent) => {
    const next = event.relatedTarget;
    if (next instanceof Node && !body.current?.contains(next)) setFocused(null);
  };

  const clear = async () => {
    try {
      await commands.trafficClear();
    } catch {
      return;
    }
    if (mounted.current) poll();
  };

  // Stable, so that a poll re-renders only the rows whose counts moved.
  const route = useCallback(async (domain: string, target: RuleTarget) => {
    try {
      await commands.quickRule(domain, target);
    } catch {
      return;
    }
    if (!mounted.current) return;
    setNotice(routedText(domain, target));
    // Each route keeps its own timer: an earlier one may clear a later notice early.
    later(() => setNotice(null), noticeMs);
  }, []);

  return (
    <div class="view wide">
      <div class="heading-row">
        <h1 class="view-heading">Traffic</h1>
        <div class="row">
          <span class="mono dim">{`${formatCount(snapshot.totalRequests)} conns`}</span>
          <span class="mono dim">{formatBytes(snapshot.totalBytes)}</span>
          <button type="button" class="btn btn-secondary btn-small" onClick={clear}>
            Clear
          </button>
        </div>
      </div>
      {notice !== null && (
        <div class="notice accent" role="status">
          {notice}
        </div>
      )}
      <div class="card traffic-card">
        {domains.length === 0 ? (
          <p class="hint">{emptyHint}</p>
        ) : (
          // Assistive tools see only the drawn rows: the table tells how many it has in all.
          <table class="traffic-table" aria-rowcount={domains.length + 1}>
            <colgroup>
              <col class="domain" />
              <col class="conns" />
              <col class="bytes" />
              <col class="route" />
            </colgroup>
            <thead>
              <tr aria-rowindex={1}>
                <th>Domain</th>
                <th class="num">Conns</th>
                <th class="num">Bytes</th>
                <th class="route">Route</th>
              </tr>
            </thead>
            <tbody ref={body} onFocusIn={onFocusIn} onFocusOut={onFocusOut}>
              {pieces.map((piece) => {
                if ("spacerRows" in piece) {
                  // Unkeyed, so that no domain's key can ever meet a spacer's.
                  return (
                    <tr class="spacer" aria-hidden="true">
                      <td colSpan={4} style={{ height: `${piece.spacerRows * rowHeight}px` }} />
                    </tr>
                  );
                }
                const entry = domains[piece.row]!;
                return (
                  <TrafficRow
                    key={entry.domain}
                    index={piece.row}
                    domain={entry.domain}
                    requests={entry.requests}
                    bytes={entry.bytes}
                    onRoute={route}
                  />
                );
              })}
            </tbody>
          </table>
        )}
      </div>
    </div>
  );
}
