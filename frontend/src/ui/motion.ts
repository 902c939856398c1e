import { useLayoutEffect, useRef, useState } from "preact/hooks";

export function prefersReducedMotion(): boolean {
  return window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

// Layout effects: the timers start in the same turn as the change, not a frame later.

/** True only once the input has stayed true for the delay, so fast loads never flash a placeholder. */
export function delayedFlag(input: boolean, delay = 120): boolean {
  const [flag, setFlag] = useState(false);
  useLayoutEffect(() => {
    if (!input) {
      setFlag(false);
      return;
    }
    const timer = window.setTimeout(() => setFlag(true), delay);
    return () => window.clearTimeout(timer);
  }, [input, delay]);
  return input && flag;
}

export const SPIN_TURN_MS = 750;

/** A spinner finishes the turn it is in before it stops, unless the user prefers reduced motion. */
export function spinWhile(active: boolean): boolean {
  const [spinning, setSpinning] = useState(active);
  const startedAt = useRef(0);
  useLayoutEffect(() => {
    if (active) {
      startedAt.current = performance.now();
      setSpinning(true);
      return;
    }
    if (prefersReducedMotion()) {
      setSpinning(false);
      return;
    }
    const elapsed = performance.now() - startedAt.current;
    const timer = window.setTimeout(() => setSpinning(false), SPIN_TURN_MS - (elapsed % SPIN_TURN_MS));
    return () => window.clearTimeout(timer);
  }, [active]);
  return active || spinning;
}
