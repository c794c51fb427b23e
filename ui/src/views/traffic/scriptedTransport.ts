// A transport for view tests: every command waits until the test answers or refuses it, so a
// test decides the order in which answers land (also after the view has gone).
import { act } from "@testing-library/preact";
import type { Transport } from "../../transport/transport";

export interface ScriptedCall {
  name: string;
  args: Record<string, unknown>;
  settled: boolean;
  resolve: (value: unknown) => void;
  reject: (value: unknown) => void;
}

/** Lets the view's promise handlers, and the renders they cause, run to the end. */
export async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

export function scriptedTransport() {
  const calls: ScriptedCall[] = [];
  const transport: Transport = {
    invoke: (name, args) =>
      new Promise((resolve, reject) => {
        calls.push({ name, args, settled: false, resolve, reject });
      }),
    channel: () => ({}),
  };

  const named = (name: string) => calls.filter((call) => call.name === name);

  const oldestPending = (name: string) => {
    const call = named(name).find((c) => !c.settled);
    if (!call) throw new Error(`no pending ${name}`);
    call.settled = true;
    return call;
  };

  return {
    transport,
    calls,
    named,
    /** The argument objects of every call of `name` so far, in order. */
    argsOf: (name: string) => named(name).map((call) => call.args),
    pending: (name: string) => named(name).filter((call) => !call.settled).length,
    async answer(name: string, value: unknown) {
      oldestPending(name).resolve(value);
      await settle();
    },
    async refuse(name: string, value: unknown) {
      oldestPending(name).reject(value);
      await settle();
    },
  };
}

export type Scripted = ReturnType<typeof scriptedTransport>;
