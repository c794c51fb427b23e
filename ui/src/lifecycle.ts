// What a component does between its mount and its unmount: timers start at mount and end at
// unmount, and an answer that lands after unmount changes nothing.
import { useCallback, useEffect, useRef } from "preact/hooks";

/** True from mount to unmount: an answer that lands after unmount must change nothing. */
export function useMounted() {
  const mounted = useRef(false);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

/**
 * Runs `tick` once at mount and then every `intervalMs` until unmount. The latest `tick` is
 * called each time, so it may read the component's current props and refs.
 */
export function usePoll(tick: () => void, intervalMs: number) {
  const latest = useRef(tick);
  latest.current = tick;
  useEffect(() => {
    latest.current();
    const timer = setInterval(() => latest.current(), intervalMs);
    return () => clearInterval(timer);
  }, [intervalMs]);
}

/**
 * Runs a command; its answer is applied only while the component is mounted, and a refusal
 * changes nothing that is shown.
 */
export function applyAnswer<T>(mounted: { current: boolean }, send: () => Promise<T>, apply: (answer: T) => void) {
  send().then(
    (answer) => {
      if (mounted.current) apply(answer);
    },
    () => {},
  );
}

/**
 * Loads once at mount; a refused load leaves the start values. Returns the mounted flag, which
 * every later answer checks too.
 */
export function useLoadAtMount<T>(load: () => Promise<T>, apply: (value: T) => void) {
  const mounted = useMounted();
  useEffect(() => applyAnswer(mounted, load, apply), []);
  return mounted;
}

/**
 * Returns a stable `later(run, ms)`. Each call keeps its own timer, so an earlier one may undo
 * what a later one showed; whatever is still pending is dropped at unmount.
 */
export function useTimeouts() {
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const pending = timers.current;
    return () => {
      pending.forEach(clearTimeout);
      pending.clear();
    };
  }, []);
  return useCallback((run: () => void, ms: number) => {
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      run();
    }, ms);
    timers.current.add(timer);
  }, []);
}
