// A scripted stand-in for the program behind the command client, and the steps every view's
// tests share with it: answers per command, calls the test settles itself, recorded calls and
// the channels the page hands in.
import { act, cleanup } from "@testing-library/preact";
import { useEffect } from "preact/hooks";
import { afterEach, beforeEach, vi } from "vitest";
import { useTransport } from "../commands";
import type { Transport } from "../transport/transport";
import type { BandwidthState, Creds, RelayStatus, SessionState } from "../types";

type Args = Record<string, unknown>;

/** What a command answers: a value, a promise of one, or a throw for a rejection. */
export type Reply = (args: Args) => unknown;

/** A held answer: the test decides when, and how, the held calls are settled. */
export interface Pending {
  resolve(value: unknown): void;
  reject(value: unknown): void;
}

/** The handle the page passes inside `args`; the program pushes its messages into it. */
export interface FakeChannel {
  push(message: unknown): void;
}

export interface Call {
  name: string;
  args: Args;
  settled: boolean;
  resolve(value: unknown): void;
  reject(value: unknown): void;
}

/**
 * What becomes of a call of a command with no reply: `"refuse"` rejects it, as the program
 * rejects a command it does not know; `"wait"` leaves it waiting until the test answers or
 * refuses it, so the test decides the order in which answers land (also after the view has gone).
 */
export type Unscripted = "refuse" | "wait";

export class FakeProgram implements Transport {
  readonly calls: Call[] = [];
  private readonly replies = new Map<string, Reply>();

  constructor(
    script: Record<string, Reply> = {},
    private readonly unscripted: Unscripted = "refuse",
  ) {
    for (const [name, reply] of Object.entries(script)) this.replies.set(name, reply);
  }

  /** From now on every call of `name` is answered by `reply`. */
  private script(name: string, reply: Reply): void {
    this.replies.set(name, reply);
  }

  answer(name: string, value: unknown): void {
    this.script(name, () => value);
  }

  reject(name: string, value: unknown): void {
    this.script(name, () => Promise.reject(value));
  }

  /** The next calls of `name` wait until the test settles them, all with the same outcome. */
  hold(name: string): Pending {
    let pending!: Pending;
    const outcome = new Promise((resolve, reject) => {
      pending = { resolve, reject };
    });
    this.script(name, () => outcome);
    return pending;
  }

  /** Answers the oldest call of `name` that still waits, and lets the answer render. */
  async answerOldest(name: string, value: unknown): Promise<void> {
    this.oldestWaiting(name).resolve(value);
    await settle();
  }

  /** Refuses the oldest call of `name` that still waits, and lets the refusal render. */
  async refuseOldest(name: string, value: unknown): Promise<void> {
    this.oldestWaiting(name).reject(value);
    await settle();
  }

  named(name: string): Call[] {
    return this.calls.filter((call) => call.name === name);
  }

  count(name: string): number {
    return this.named(name).length;
  }

  /** The argument objects of every call of `name` so far, in order. */
  argsOf(name: string): Args[] {
    return this.named(name).map((call) => call.args);
  }

  /** The names of the calls so far, in order. */
  names(): string[] {
    return this.calls.map((call) => call.name);
  }

  invoke(name: string, args: Args): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const call: Call = {
        name,
        args,
        settled: false,
        resolve: (value) => {
          call.settled = true;
          resolve(value);
        },
        reject: (value) => {
          call.settled = true;
          reject(value);
        },
      };
      this.calls.push(call);
      const reply = this.replies.get(name);
      if (reply) {
        try {
          call.resolve(reply(args));
        } catch (rejection) {
          call.reject(rejection);
        }
      } else if (this.unscripted === "refuse") {
        call.reject(`unscripted command ${name}`);
      }
    });
  }

  channel(onMessage: (message: unknown) => void): FakeChannel {
    return { push: (message) => onMessage(message) };
  }

  private oldestWaiting(name: string): Call {
    const call = this.named(name).find((c) => !c.settled);
    if (!call) throw new Error(`no waiting ${name}`);
    return call;
  }
}

export const MB = 1024 * 1024;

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

/** A program that is signed in with the relay stopped, no limits and a sticky session. */
export function signedInProgram(): FakeProgram {
  return new FakeProgram({
    relay_status: () => stoppedRelay,
    session_state: () => stickySession,
    bandwidth_state: () => noLimits,
  });
}

/** A program whose every call waits until the test answers or refuses it. */
export const waitingProgram = () => new FakeProgram({}, "wait");

/**
 * Installs fake timers and a fresh program from `make` around every test of the calling file
 * (or of the calling `describe`), and cleans up after each.
 */
export function withFakeProgram(make: () => FakeProgram = signedInProgram): () => FakeProgram {
  let current: FakeProgram | null = null;
  beforeEach(() => {
    vi.useFakeTimers();
    current = make();
    useTransport(current);
  });
  afterEach(() => {
    cleanup();
    useTransport(null);
    vi.useRealTimers();
  });
  return () => {
    if (!current) throw new Error("no program outside a test");
    return current;
  };
}

/** Lets the clock run `ms` and every answer due by then arrive and render. */
export async function advance(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

/** Lets the answers already given arrive and render, without moving the clock. */
export const settle = () => advance(0);

/** Every mount and unmount of a stand-in view, as "+Name" and "-Name". */
export const viewLog: string[] = [];

interface StubProps {
  creds?: Creds | null;
  chromeDetected?: boolean;
  onSignOut?: () => Promise<void>;
}

/** A stand-in view that shows what it was handed and records its lifetime. */
export function stubView(name: string) {
  return function StubView({ creds, chromeDetected, onSignOut }: StubProps) {
    useEffect(() => {
      viewLog.push(`+${name}`);
      return () => {
        viewLog.push(`-${name}`);
      };
    }, []);
    return (
      <div class="view" data-view={name}>
        <h1 class="view-heading">{name}</h1>
        {creds !== undefined && <p>creds: {creds ? `${creds.host}:${creds.port}` : "none"}</p>}
        {chromeDetected !== undefined && <p>chrome: {String(chromeDetected)}</p>}
        {onSignOut && (
          <button type="button" onClick={() => void onSignOut()}>
            Sign out
          </button>
        )}
      </div>
    );
  };
}
