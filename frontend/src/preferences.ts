import type { CatalogQuery, SortOrder } from "./records";
import { pickField, readJsonSetting, writeSetting, type SettingsStore, type Warn } from "./storage";

export type LibraryScreen = "all" | "favorites" | "installed";
export type LibraryLayout = "grid" | "compact" | "list";

export interface LibraryPreferences {
  view: LibraryLayout;
  sort: Record<LibraryScreen, SortOrder>;
}

export const LIBRARY_KEY = "launcher.library";
export const SORT_ORDERS: readonly SortOrder[] = [
  "name-asc", "name-desc", "size-desc", "size-asc", "console", "recently-played", "recently-installed",
];
export const DEFAULT_LIBRARY_PREFERENCES: LibraryPreferences = {
  view: "grid",
  sort: { all: "name-asc", favorites: "name-asc", installed: "recently-played" },
};

/** A screen starts unfiltered, on page 1, in the order saved for it; only the page size carries over. */
export function queryForScreen(screen: LibraryScreen, pageSize: number, preferences: LibraryPreferences): CatalogQuery {
  return {
    page: 1,
    pageSize,
    favoritesOnly: screen === "favorites",
    installedOnly: screen === "installed",
    query: "",
    sort: preferences.sort[screen],
  };
}

export function screenOf(query: CatalogQuery): LibraryScreen {
  return query.installedOnly ? "installed" : query.favoritesOnly ? "favorites" : "all";
}

export function loadLibraryPreferences(store: SettingsStore, warn: Warn): LibraryPreferences {
  const stored = readJsonSetting(
    store, LIBRARY_KEY, "Não foi possível ler as preferências da biblioteca; usando as padrões.", warn);
  const defaults = DEFAULT_LIBRARY_PREFERENCES;
  const view = pickField(stored, "view", ["grid", "compact", "list"] as const, defaults.view,
    "Visualização da biblioteca inválida; usando a padrão.", warn);
  const storedSort = stored?.sort;
  const sorts = typeof storedSort === "object" && storedSort !== null ? (storedSort as Record<string, unknown>) : null;
  const sortOf = (screen: LibraryScreen) =>
    pickField(sorts, screen, SORT_ORDERS, defaults.sort[screen],
      `Ordem da biblioteca inválida (${screen}); usando a padrão.`, warn);
  return { view, sort: { all: sortOf("all"), favorites: sortOf("favorites"), installed: sortOf("installed") } };
}

export function saveLibraryPreferences(store: SettingsStore, value: LibraryPreferences, warn: Warn): void {
  writeSetting(store, LIBRARY_KEY, JSON.stringify(value),
    "Não foi possível salvar as preferências da biblioteca; elas valem só até fechar o app.", warn);
}

export interface DownloadPreferences {
  view: "detailed" | "compact";
  keep: "always" | "day" | "week";
  filter: "all" | "active" | "ready" | "canceled";
}

export const DOWNLOADS_KEY = "launcher.downloads";
export const DEFAULT_DOWNLOAD_PREFERENCES: DownloadPreferences = { view: "detailed", keep: "always", filter: "all" };

export function loadDownloadPreferences(store: SettingsStore, warn: Warn): DownloadPreferences {
  const stored = readJsonSetting(
    store, DOWNLOADS_KEY, "Não foi possível ler as preferências de downloads; usando as padrões.", warn);
  const field = <T extends string>(name: keyof DownloadPreferences, allowed: readonly T[], fallback: T) =>
    pickField(stored, name, allowed, fallback, `Preferência de downloads inválida (${name}); usando a padrão.`, warn);
  const defaults = DEFAULT_DOWNLOAD_PREFERENCES;
  return {
    view: field("view", ["detailed", "compact"] as const, defaults.view),
    keep: field("keep", ["always", "day", "week"] as const, defaults.keep),
    filter: field("filter", ["all", "active", "ready", "canceled"] as const, defaults.filter),
  };
}

export function saveDownloadPreferences(store: SettingsStore, value: DownloadPreferences, warn: Warn): void {
  writeSetting(store, DOWNLOADS_KEY, JSON.stringify(value),
    "Não foi possível salvar as preferências de downloads; elas valem só até fechar o app.", warn);
}
