import type { Transport } from "./transport";

/** What the desktop window puts on `window` before the page's script runs. */
export interface ShellBridge {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  Channel: new (onMessage: (message: unknown) => void) => unknown;
}

declare global {
  interface Window {
    tarnwick?: ShellBridge;
  }
}

/** The desktop window's script interface. */
export function windowTransport(shell: ShellBridge): Transport {
  return {
    invoke: (name, args) => shell.invoke(name, args),
    channel: (onMessage) => new shell.Channel(onMessage),
  };
}
