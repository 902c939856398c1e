// The library's state in the page's root: the query, the stored preferences, the three loads, the
// favourite toggle and where the focus goes when the results change under it.
import { useCallback, useLayoutEffect, useRef, useState } from "preact/hooks";
import { commandClient } from "../commands";
import { normalizeError } from "../errors";
import {
  loadLibraryPreferences, saveLibraryPreferences, screenOf, type LibraryLayout, type LibraryPreferences, type LibraryScreen,
} from "../preferences";
import type { CatalogEntry, CatalogPage, CatalogQuery, LauncherError, SortOrder } from "../records";
import { consoleWarn, pageStore } from "../storage";
import { focusAndReveal } from "../ui/focus";
import { pageFallback } from "../ui/pageFocus";
import { PAGE_SIZE, mergeQuery, pageCount, screenChange, screenCountRecord, shelfRecord, type QueryChange } from "./query";
import { useCardKeys } from "./cardKeys";
import { CatalogQueryLoader } from "./catalogQueryLoader";

interface FocusRestore {
  element: HTMLElement;
  index: number;
  shown: CatalogPage | null;
  saved: boolean;
}

export interface LibraryHooks {
  /** The library view is shown; a change of the query switches to it. */
  showLibrary: () => void;
  setPageError: (error: LauncherError | null) => void;
  onFavoriteSaved: (id: string) => void;
  /** A dialog or the search keyboard is open: focus requests wait until it closes. */
  overlayOpen: boolean;
}

const openButtons = () => Array.from(document.querySelectorAll<HTMLElement>(".results .game-open"));

export function useLibrary(hooks: LibraryHooks) {
  const [preferences, setPreferences] = useState<LibraryPreferences>(() => loadLibraryPreferences(pageStore(), consoleWarn));
  const [libraryQuery, setLibraryQuery] = useState<CatalogQuery>(() => ({ page: 1, pageSize: PAGE_SIZE, sort: preferences.sort.all }));
  const [revision, setRevision] = useState(0);
  const [favoriteBusy, setFavoriteBusy] = useState<string | null>(null);
  const restore = useRef<FocusRestore | null>(null);
  const firstGame = useRef(false);
  const toggling = useRef(false);

  const main = CatalogQueryLoader(libraryQuery, revision);
  const count = CatalogQueryLoader(screenCountRecord(libraryQuery), revision);
  const shelf = CatalogQueryLoader(shelfRecord(libraryQuery), revision);
  const screen = screenOf(libraryQuery);
  const cardKeys = useCardKeys(main.page?.items, () =>
    !hooks.overlayOpen && !restore.current && !document.activeElement?.closest(".results"));

  const reloadLibrary = useCallback(() => setRevision((value) => value + 1), []);

  const applyQueryChange = (change: QueryChange) => {
    hooks.showLibrary();
    setLibraryQuery((current) => ({ ...mergeQuery(current, change), page: 1 }));
  };
  const showScreen = (next: LibraryScreen) => applyQueryChange(screenChange(next, preferences));

  const storePreferences = (next: LibraryPreferences) => {
    setPreferences(next);
    saveLibraryPreferences(pageStore(), next, consoleWarn);
  };
  const changeSort = (sort: SortOrder) => {
    applyQueryChange({ sort });
    storePreferences({ ...preferences, sort: { ...preferences.sort, [screen]: sort } });
  };
  const changeView = (view: LibraryLayout) => storePreferences({ ...preferences, view });

  const stepPage = (step: 1 | -1) => {
    firstGame.current = true;
    setLibraryQuery((current) => ({ ...current, page: current.page + step }));
  };

  const toggleFavorite = async (entry: CatalogEntry) => {
    if (toggling.current) return;
    toggling.current = true;
    const focused = document.activeElement as HTMLElement | null;
    if (focused?.closest(".game-card, .game-row")) {
      const index = Math.max(0, main.page?.items.findIndex((item) => item.id === entry.id) ?? 0);
      restore.current = { element: focused, index, shown: main.page, saved: false };
    }
    setFavoriteBusy(entry.id);
    hooks.setPageError(null);
    try {
      await commandClient.setFavorite(entry.id, !entry.favorite);
      if (restore.current) restore.current.saved = true;
      hooks.onFavoriteSaved(entry.id);
      reloadLibrary();
    } catch (failure) {
      restore.current = null;
      hooks.setPageError(normalizeError(failure));
    } finally {
      toggling.current = false;
      setFavoriteBusy(null);
    }
  };

  // Focus and page clamp, each time the main load settles on the page the query asks for, and again when
  // a dialog or the search keyboard closes.
  useLayoutEffect(() => {
    const page = main.page;
    if (main.loading || !page || page.page !== libraryQuery.page) return;
    const pages = pageCount(page.total);
    if (libraryQuery.page > pages) {
      firstGame.current = true;
      setLibraryQuery((current) => ({ ...current, page: pages }));
      return;
    }
    const active = document.activeElement;
    const unfocused = !active || active === document.body;
    if (main.error) restore.current = null;
    else if (restore.current?.saved && !toggling.current && restore.current.shown !== page) {
      const recorded = restore.current;
      restore.current = null;
      if (!hooks.overlayOpen && (active === recorded.element || unfocused)) {
        const buttons = openButtons();
        const target = recorded.element.isConnected
          ? recorded.element
          : buttons[Math.min(recorded.index, buttons.length - 1)] ?? pageFallback();
        if (target) focusAndReveal(target);
        firstGame.current = false;
      }
    }
    if (firstGame.current && !hooks.overlayOpen) {
      firstGame.current = false;
      const target = openButtons()[0] ?? pageFallback();
      if (target) focusAndReveal(target);
    }
  }, [main, libraryQuery.page, hooks.overlayOpen]);

  return {
    libraryQuery, screen, preferences, loads: { main, count, shelf }, cardKeys, favoriteBusy,
    applyQueryChange, showScreen, changeSort, changeView, stepPage, toggleFavorite, reloadLibrary,
  };
}
