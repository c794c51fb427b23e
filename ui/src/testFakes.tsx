// Stand-ins for the shell and the views, for the tests of the page's skeleton.
import { act } from "@testing-library/preact";
import { useEffect } from "preact/hooks";
import type { Transport } from "./transport/transport";
import type { Creds } from "./types";

/** What a command answers: a value, a promise of one, or a throw for a rejection. */
export type Reply = (args: Record<string, unknown>) => unknown;

/**
 * A transport that answers from `replies`, which a test may change between steps. A command
 * with no reply is refused with a text, so a view that polls something else stays harmless.
 */
export function fakeTransport(replies: Record<string, Reply>) {
  const calls: Array<{ name: string; args: Record<string, unknown> }> = [];
  const transport: Transport = {
    invoke: async (name, args) => {
      calls.push({ name, args });
      const reply = replies[name];
      if (!reply) throw `nothing scripted for ${name}`;
      return reply(args);
    },
    channel: () => ({}),
  };
  return {
    transport,
    replies,
    calls,
    /** The names of the calls so far, in order. */
    names: () => calls.map((call) => call.name),
    argsOf: (name: string) => calls.filter((call) => call.name === name).map((call) => call.args),
  };
}

export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets pending promise handlers, and the renders they cause, run to the end. */
export async function flush(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

/** Every mount and unmount of a stub view, as "+Name" and "-Name". */
export const viewLog: string[] = [];

interface StubProps {
  creds?: Creds | null;
  chromeDetected?: boolean;
  onSignOut?: () => Promise<void>;
}

/** A view that shows what it was handed and records its lifetime. */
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
