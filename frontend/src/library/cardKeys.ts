import { useMemo, useRef } from "preact/hooks";

/**
 * A hook (call it at the top of a component): the key of each game's card in the results. A game that stays
 * keeps its key, so its card stays with it. A game that comes in takes the key of one that left when
 * `reusable()` says no card is held (by the focus, a dialog that returns to it, a favourite that gives the
 * focus back to it): its card is then updated in place rather than built anew, which makes a new page of
 * results several times cheaper to draw. Otherwise it gets a key never used before.
 */
export function useCardKeys(items: readonly { id: string }[] | undefined, reusable: () => boolean): ReadonlyMap<string, string> {
  const shown = useRef({ keys: new Map<string, string>(), next: 0 });
  return useMemo(() => {
    const previous = shown.current.keys;
    const staying = new Set(items?.map((item) => item.id));
    const free = reusable() ? [...previous].filter(([id]) => !staying.has(id)).map(([, key]) => key) : [];
    const keys = new Map<string, string>();
    for (const item of items ?? []) keys.set(item.id, previous.get(item.id) ?? free.shift() ?? `card-${shown.current.next++}`);
    shown.current.keys = keys;
    return keys;
  }, [items]);
}
