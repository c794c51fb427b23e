import { useState } from "preact/hooks";
import * as commands from "../../commands";
import { useMounted } from "../../lifecycle";
import type { LeakItem } from "../../types";

const failedText = "Leak check failed.";

const dotColours = new Map<string, string>([
  ["ok", "var(--ok)"],
  ["warn", "var(--danger)"],
  ["fail", "var(--danger)"],
  ["info", "var(--text-faint)"],
]);

export function LeakCard({ relayRunning }: { relayRunning: boolean }) {
  const [items, setItems] = useState<LeakItem[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const mounted = useMounted();

  const verify = async () => {
    setBusy(true);
    setError(null);
    try {
      const found = await commands.leakCheck();
      if (mounted.current) setItems(found);
    } catch (rejection) {
      if (mounted.current) setError(commands.rejectionText(rejection, failedText));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  return (
    <section class="card stack">
      <div class="row between">
        <span class="label">Leak check</span>
        <button
          type="button"
          class="btn btn-secondary btn-small"
          disabled={busy || !relayRunning}
          title={relayRunning ? undefined : "Start the relay first"}
          onClick={verify}
        >
          {busy ? "Verifying…" : "Verify"}
        </button>
      </div>
      {!relayRunning && <p class="hint">Start the relay to run the checks through it.</p>}
      {error !== null && <p class="error-text">{error}</p>}
      {items && (
        <ul class="stack">
          {items.map((item) => {
            const colour = dotColours.get(item.status);
            return (
              <li key={item.id} class="leak-row">
                <span class="dot" style={colour ? { background: colour } : undefined} />
                <div>
                  <div>{item.label}</div>
                  <div class="hint">{item.detail}</div>
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
