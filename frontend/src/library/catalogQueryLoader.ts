import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { commandClient } from "../commands";
import { normalizeError } from "../errors";
import type { CatalogPage, CatalogQuery, LauncherError } from "../records";
import { sameFields } from "../ui/memo";

export interface CatalogLoad {
  page: CatalogPage | null;
  loading: boolean;
  error: LauncherError | null;
}

const IDLE: CatalogLoad = { page: null, loading: false, error: null };

/** The answer, with every item equal to the shown item of its id kept as that object: its card is not drawn again. */
function keepUnchanged(shown: CatalogPage | null, answer: CatalogPage): CatalogPage {
  if (!shown) return answer;
  const before = new Map(shown.items.map((item) => [item.id, item]));
  const items = answer.items.map((item) => {
    const previous = before.get(item.id);
    return previous && sameFields(previous, item) ? previous : item;
  });
  return { ...answer, items };
}

/**
 * A hook (call it at the top of a component). One catalog load keyed by the record's JSON text: a new key
 * or a new revision makes one call, and only the newest call may report. Given no record it makes no call
 * and has nothing.
 */
export function CatalogQueryLoader(record: CatalogQuery | null, revision: number): CatalogLoad {
  const key = record ? JSON.stringify(record) : null;
  const [state, setState] = useState<CatalogLoad>(IDLE);
  const latest = useRef(0);
  // A layout effect sends the query in the same turn as the keystroke, not a frame later.
  useLayoutEffect(() => {
    const call = ++latest.current;
    if (key === null) {
      setState(IDLE);
      return;
    }
    setState((previous) => ({ page: previous.page, loading: true, error: null }));
    commandClient.queryGames(JSON.parse(key) as CatalogQuery).then(
      (page) => {
        if (call === latest.current) setState((previous) => ({ page: keepUnchanged(previous.page, page), loading: false, error: null }));
      },
      (failure) => {
        if (call === latest.current) setState((previous) => ({ page: previous.page, loading: false, error: normalizeError(failure) }));
      },
    );
  }, [key, revision]);
  return state;
}
