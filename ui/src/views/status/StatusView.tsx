import { useState } from "preact/hooks";
import * as commands from "../../commands";
import { geoLabel, locationLabel } from "../../format";
import { applyAnswer, useMounted, usePoll } from "../../lifecycle";
import type { Creds, ExitInfo, RelayStatus } from "../../types";
import { BandwidthCard } from "./BandwidthCard";
import { LeakCard } from "./LeakCard";
import { SessionCard } from "./SessionCard";

export const relayPollMs = 2_000;

export type Phase = "stopped" | "starting" | "running" | "error";

const stoppedRelay: RelayStatus = { running: false, port: null, address: null };

const startFailedText = "Failed to start the relay.";
const exitCheckFailedText = "Relay started, but the exit check failed.";
const launchFailedText = "Couldn't launch Chrome.";

function stateWord(phase: Phase, running: boolean) {
  if (phase === "error") return "Error";
  if (running) return "Connected";
  if (phase === "starting") return "Starting…";
  return "Stopped";
}

function stateColour(phase: Phase, running: boolean) {
  if (phase === "error") return "var(--danger)";
  if (running) return "var(--accent)";
  return "var(--text-faint)";
}

function locationLine(relay: RelayStatus, exit: ExitInfo | null, creds: Creds | null) {
  if (!relay.running) return "Relay is stopped";
  if (exit) return `Connected via ${locationLabel(exit.city, exit.region)}`;
  return `Target: ${geoLabel(creds?.geo)}`;
}

function RelayCard({ relay, phase, exit, creds }: {
  relay: RelayStatus;
  phase: Phase;
  exit: ExitInfo | null;
  creds: Creds | null;
}) {
  const colour = stateColour(phase, relay.running);
  const address = relay.running && relay.address ? relay.address : "—";
  return (
    <section class="card relay-card" style={{ borderLeftColor: colour }}>
      <div class="row between">
        <div class="stack">
          <span class="relay-state" style={{ color: colour }}>
            {stateWord(phase, relay.running)}
          </span>
          <span class="dim">{locationLine(relay, exit, creds)}</span>
        </div>
        {exit && (
          <div class="relay-exit stack">
            <span class="label">Exit IP</span>
            <span class="mono">{exit.ip}</span>
          </div>
        )}
      </div>
      <p class="relay-footer">
        <span class="mono">{address}</span> · isolated Chrome profile · your normal Chrome is untouched
      </p>
    </section>
  );
}

export function StatusView({ creds, chromeDetected }: { creds: Creds | null; chromeDetected: boolean }) {
  const [relay, setRelay] = useState<RelayStatus>(stoppedRelay);
  const [phase, setPhase] = useState<Phase>("stopped");
  const [exit, setExit] = useState<ExitInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [launched, setLaunched] = useState(false);
  const mounted = useMounted();

  // A failed poll shows nothing: the next one tries again.
  const pollRelay = async () => {
    try {
      const status = await commands.relayStatus();
      if (!mounted.current) return;
      setRelay(status);
      setPhase((current) => (!status.running ? "stopped" : current === "error" ? "error" : "running"));
    } catch {
      // nothing to show
    }
  };

  usePoll(() => void pollRelay(), relayPollMs);

  const start = async () => {
    setError(null);
    setPhase("starting");
    try {
      const status = await commands.relayStart();
      if (!mounted.current) return;
      setRelay(status);
      setPhase("running");
    } catch (rejection) {
      if (!mounted.current) return;
      setError(commands.rejectionText(rejection, startFailedText));
      setPhase("error");
      return;
    }
    try {
      const info = await commands.relayExitInfo();
      if (mounted.current) setExit(info);
    } catch (rejection) {
      if (!mounted.current) return;
      // The relay keeps running; the card reads "Error" until it is stopped.
      setError(commands.rejectionText(rejection, exitCheckFailedText));
      setPhase("error");
    }
  };

  const stop = async () => {
    try {
      await commands.relayStop();
    } catch {
      return; // the relay's state is unknown: leave the view as it was
    }
    if (!mounted.current) return;
    setExit(null);
    setLaunched(false);
    await pollRelay();
    if (mounted.current) setPhase("stopped");
  };

  const launch = async () => {
    setError(null);
    try {
      await commands.launchChrome();
      if (mounted.current) setLaunched(true);
    } catch (rejection) {
      if (mounted.current) setError(commands.rejectionText(rejection, launchFailedText));
    }
  };

  // A new identity may leave through another exit; a failed lookup keeps the last one shown.
  const lookUpExit = () => applyAnswer(mounted, commands.relayExitInfo, setExit);

  return (
    <div class="view">
      <h1 class="view-heading">Status</h1>
      <RelayCard relay={relay} phase={phase} exit={exit} creds={creds} />
      {error !== null && <p class="error-text">{error}</p>}
      <section class="card stack">
        <div class="row">
          {relay.running ? (
            <>
              <button type="button" class="btn btn-primary" disabled={!chromeDetected} onClick={launch}>
                {launched ? "Launch Chrome again" : "Launch Chrome"}
              </button>
              <button type="button" class="btn btn-secondary" onClick={stop}>
                Stop relay
              </button>
            </>
          ) : (
            <button type="button" class="btn btn-primary" disabled={phase === "starting"} onClick={start}>
              {phase === "starting" ? "Starting relay…" : "Start Relay"}
            </button>
          )}
        </div>
        {relay.running && !chromeDetected && (
          <p class="hint">Chrome wasn't found in the usual locations. Set a custom path in Settings.</p>
        )}
        {relay.running && (
          <p class="hint">
            Chrome opens in a separate profile pointed at the relay. Stopping the relay leaves that window open but
            offline.
          </p>
        )}
      </section>
      <SessionCard onSlotChange={lookUpExit} />
      <BandwidthCard />
      <LeakCard relayRunning={relay.running} />
    </div>
  );
}
