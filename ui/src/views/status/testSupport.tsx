// A scripted stand-in for the program, and the steps the Status view's tests share.
import { act, cleanup } from "@testing-library/preact";
import { afterEach, beforeEach, vi } from "vitest";
import { useTransport } from "../../commands";
import type { Transport } from "../../transport/transport";
import type { BandwidthState, RelayStatus, SessionState } from "../../types";

type Args = Record<string, unknown>;
type Handler = (args: Args) => unknown;

export interface Pending {
  resolve(value: unknown): void;
  reject(value: unknown): void;
}

export const stoppedRelay: RelayStatus = { running: false, port: null, address: null };
export const runningRelay: RelayStatus = { running: true, port: 41000, address: "http://127.0.0.1:41000" };

export const stickySession: SessionState = {
  mode: "sticky",
  remainingSecs: 600,
  durationSecs: 600,
  country: "us",
  geo: "city_reno",
  slot: "123456",
};

export const noLimits: BandwidthState = {
  sessionBytes: 0,
  sessionLimit: 0,
  monthBytes: 0,
  monthLimit: 0,
  overLimit: false,
};

export const MB = 1024 * 1024;

/** Answers each command from its script; an unscripted command rejects, as an unknown one would. */
export class ScriptedTransport implements Transport {
  readonly calls: Array<{ name: string; args: Args }> = [];
  private readonly handlers = new Map<string, Handler>();

  constructor(script: Record<string, Handler> = {}) {
    for (const [name, handler] of Object.entries(script)) this.handlers.set(name, handler);
  }

  answer(name: string, value: unknown): void {
    this.handlers.set(name, () => value);
  }

  reject(name: string, value: unknown): void {
    this.handlers.set(name, () => Promise.reject(value));
  }

  /** The next calls of `name` wait until the test settles them. */
  hold(name: string): Pending {
    let pending!: Pending;
    const answer = new Promise((resolve, reject) => {
      pending = { resolve, reject };
    });
    this.handlers.set(name, () => answer);
    return pending;
  }

  count(name: string): number {
    return this.calls.filter((call) => call.name === name).length;
  }

  argsOf(name: string): Args[] {
    return this.calls.filter((call) => call.name === name).map((call) => call.args);
  }

  invoke(name: string, args: Args): Promise<unknown> {
    this.calls.push({ name, args });
    const handler = this.handlers.get(name);
    if (!handler) return Promise.reject(`unscripted command ${name}`);
    return new Promise((resolve) => resolve(handler(args)));
  }

  channel(): unknown {
    return null;
  }
}

/** A program that is signed in with the relay stopped, no limits and a sticky session. */
export function signedInProgram(): ScriptedTransport {
  return new ScriptedTransport({
    relay_status: () => stoppedRelay,
    session_state: () => stickySession,
    bandwidth_state: () => noLimits,
  });
}

/** Installs fake timers and a fresh scripted program around every test of the calling file. */
export function withScriptedProgram(): { program: () => ScriptedTransport } {
  let current = signedInProgram();
  beforeEach(() => {
    vi.useFakeTimers();
    current = signedInProgram();
    useTransport(current);
  });
  afterEach(() => {
    cleanup();
    useTransport(null);
    vi.useRealTimers();
  });
  return { program: () => current };
}

/** Lets the clock run `ms` and every answer due by then arrive and render. */
export async function advance(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

/** Lets the answers already given arrive and render, without moving the clock. */
export const settle = () => advance(0);
