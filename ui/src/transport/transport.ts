/** A way to reach the program's commands; the page picks one at start and uses nothing else. */
export interface Transport {
  /** Resolves with the command's answer, or rejects with its rejection value unchanged. */
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  /** A channel to pass inside `args`; the program's messages to it reach `onMessage` in order. */
  channel(onMessage: (message: unknown) => void): unknown;
}
