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
  const { body, from, to, rowHeight } = useWindowedRows(snapshot.domains.length);
  // Unkeyed, so that no domain's key can ever meet a spacer's.
  const spacer = (rows: number) =>
    rows > 0 && (
      <tr class="spacer" aria-hidden="true">
        <td colSpan={4} style={{ height: `${rows * rowHeight}px` }} />
      </tr>
    );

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
      <div class="card">
        {snapshot.domains.length === 0 ? (
          <p class="hint">{emptyHint}</p>
        ) : (
          <table class="traffic-table">
            <thead>
              <tr>
                <th>Domain</th>
                <th class="num">Conns</th>
                <th class="num">Bytes</th>
                <th class="route">Route</th>
              </tr>
            </thead>
            <tbody ref={body}>
              {spacer(from)}
              {snapshot.domains.slice(from, to).map((entry) => (
                <TrafficRow
                  key={entry.domain}
                  domain={entry.domain}
                  requests={entry.requests}
                  bytes={entry.bytes}
                  onRoute={route}
                />
              ))}
              {spacer(snapshot.domains.length - to)}
            </tbody>
          </table>
        )}
      </div>
    </div>
  );
}
