import { useEffect, useRef } from "preact/hooks";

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
