import { useEffect, useRef, useState } from "preact/hooks";
import { normalizeError } from "../../errors";

export type IsCurrent = () => boolean;

/**
 * Numbers the requests of one section so that only the newest answer, and only while the section is
 * shown, may change the screen. `next` starts a new request and supersedes the older ones; `keep` checks
 * against the request that is newest now without superseding it.
 */
export function useGeneration(): { next: () => IsCurrent; keep: () => IsCurrent } {
  const counter = useRef({ value: 0, shown: true });
  useEffect(() => {
    counter.current.shown = true;
    return () => {
      counter.current.shown = false;
    };
  }, []);
  const [generation] = useState(() => {
    const check = (mine: number) => () => counter.current.shown && counter.current.value === mine;
    return {
      next: () => check(++counter.current.value),
      keep: () => check(counter.current.value),
    };
  });
  return generation;
}

/**
 * A busy flag that also refuses a second action started before the screen has redrawn; `force` enters
 * even while another action runs (a cancel that supersedes it).
 */
export function useBusy(): { busy: boolean; enter: (force?: boolean) => boolean; leave: () => void } {
  const [busy, setBusy] = useState(false);
  const held = useRef(false);
  return {
    busy,
    enter: (force = false) => {
      if (held.current && !force) return false;
      held.current = true;
      setBusy(true);
      return true;
    },
    leave: () => {
      held.current = false;
      setBusy(false);
    },
  };
}

/**
 * The load a section runs each time it is shown and again on `reload`: an answer is applied only when
 * it is the newest and the section is still shown; a failure hands over its message.
 */
export function useSectionLoad<T>(
  fetch: () => Promise<T>,
  apply: (answer: T) => void,
  fail: (message: string | null) => void,
): { loading: boolean; reload: () => void } {
  const [loading, setLoading] = useState(true);
  const [count, setCount] = useState(0);
  const loads = useGeneration();
  useEffect(() => {
    const current = loads.next();
    setLoading(true);
    fail(null);
    fetch().then(
      (answer) => current() && apply(answer),
      (failure) => current() && fail(normalizeError(failure).message),
    ).finally(() => current() && setLoading(false));
  }, [count]);
  return { loading, reload: () => setCount((value) => value + 1) };
}
