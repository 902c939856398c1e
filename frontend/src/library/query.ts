// The library's query record and the tables its controls are built from.
import type { CatalogQuery, ConsoleSummary, Family, SortOrder } from "../records";
import { screenOf, type LibraryLayout, type LibraryPreferences, type LibraryScreen } from "../preferences";
import type { IconName } from "../ui/Icon";

export const PAGE_SIZE = 48;

/** A change to the query: a field given as undefined is removed from the record. */
export type QueryChange = { [K in keyof CatalogQuery]?: CatalogQuery[K] | undefined };

export const consoleOrder: readonly string[] = [
  "nes", "fds", "snes", "sufami", "n64", "gb", "gbc", "gba", "gameandwatch", "virtualboy",
  "psx", "psp", "nds", "3ds", "gamecube", "wii", "ps2", "wiiu", "switch", "ps3",
];

export const SORT_OPTIONS: { value: SortOrder; label: string }[] = [
  { value: "name-asc", label: "Nome: A–Z" },
  { value: "name-desc", label: "Nome: Z–A" },
  { value: "console", label: "Console" },
  { value: "size-desc", label: "Maior tamanho" },
  { value: "size-asc", label: "Menor tamanho" },
  { value: "recently-played", label: "Jogados recentemente" },
  { value: "recently-installed", label: "Instalados recentemente" },
];

export type SizeBand = NonNullable<CatalogQuery["size"]>;
export type Installation = NonNullable<CatalogQuery["installation"]>;

export const SIZE_OPTIONS: { value: SizeBand | "any"; label: string }[] = [
  { value: "any", label: "Qualquer" },
  { value: "small", label: "Até 100 MB" },
  { value: "medium", label: "100 MB a 1 GB" },
  { value: "large", label: "1 a 8 GB" },
  { value: "huge", label: "Mais de 8 GB" },
];

export const INSTALLATION_OPTIONS: { value: Installation | "any"; label: string }[] = [
  { value: "any", label: "Todos" },
  { value: "installed", label: "Instalados" },
  { value: "available", label: "Não instalados" },
];

export const VIEW_OPTIONS: { value: LibraryLayout; label: string; icon: IconName }[] = [
  { value: "grid", label: "Grade", icon: "grid" },
  { value: "compact", label: "Grade compacta", icon: "gridSmall" },
  { value: "list", label: "Lista", icon: "viewList" },
];

export const FAMILY_NAMES: Record<Family, string> = { nintendo: "Nintendo", playstation: "PlayStation" };

export const consoleHues: Record<string, number> = {
  nes: 356, fds: 20, snes: 262, sufami: 300, n64: 140, gb: 95, gbc: 186, gba: 248, gameandwatch: 40,
  virtualboy: 350, psx: 222, psp: 230, nds: 210, "3ds": 6, gamecube: 270, wii: 200, ps2: 214, wiiu: 192,
  switch: 352, ps3: 205,
};
export const consoleHue = (slug: string): number => consoleHues[slug] ?? 220;

export function mergeQuery(query: CatalogQuery, change: QueryChange): CatalogQuery {
  const merged: Record<string, unknown> = { ...query };
  for (const [field, value] of Object.entries(change)) {
    if (value === undefined) delete merged[field];
    else merged[field] = value;
  }
  return merged as unknown as CatalogQuery;
}

/** The change `showScreen` applies: only the screen flags, the empty search and the screen's saved order. */
export function screenChange(screen: LibraryScreen, preferences: LibraryPreferences): QueryChange {
  return {
    favoritesOnly: screen === "favorites", installedOnly: screen === "installed", query: "",
    consoleSlug: undefined, family: undefined, installation: undefined, size: undefined,
    sort: preferences.sort[screen],
  };
}

export interface FilterChip {
  key: "query" | "console" | "family" | "installation" | "size";
  label: string;
  clear: QueryChange;
}

const labelOf = <T extends string>(options: { value: T | "any"; label: string }[], value: T) =>
  options.find((option) => option.value === value)?.label ?? value;

export function filterChips(query: CatalogQuery, consoles: ConsoleSummary[]): FilterChip[] {
  const chips: FilterChip[] = [];
  if (query.query) chips.push({ key: "query", label: `Busca: “${query.query}”`, clear: { query: "" } });
  if (query.consoleSlug) {
    chips.push({ key: "console", label: consoleSummary(consoles, query.consoleSlug)?.name ?? query.consoleSlug,
      clear: { consoleSlug: undefined, family: undefined } });
  } else if (query.family) {
    chips.push({ key: "family", label: FAMILY_NAMES[query.family], clear: { family: undefined } });
  }
  if (query.installation) {
    chips.push({ key: "installation", label: labelOf(INSTALLATION_OPTIONS, query.installation),
      clear: { installation: undefined } });
  }
  if (query.size) chips.push({ key: "size", label: labelOf(SIZE_OPTIONS, query.size), clear: { size: undefined } });
  return chips;
}

export const clearAll = (chips: FilterChip[]): QueryChange => Object.assign({}, ...chips.map((chip) => chip.clear));

export const consoleSummary = (consoles: ConsoleSummary[], slug: string | null | undefined) =>
  consoles.find((item) => item.slug === slug);

export const consoleName = (consoles: ConsoleSummary[], slug: string): string =>
  consoleSummary(consoles, slug)?.name ?? slug.toUpperCase();

export function libraryTitle(query: CatalogQuery, consoles: ConsoleSummary[]): string {
  if (query.installedOnly) return "Instalados";
  if (query.favoritesOnly) return "Favoritos";
  const summary = consoleSummary(consoles, query.consoleSlug);
  if (summary) return summary.name;
  if (query.family) return FAMILY_NAMES[query.family];
  return "Biblioteca";
}

export const consoleRank = (slug: string): number => consoleOrder.indexOf(slug);

/** The cover's title: the name without its bracket groups ("(USA)", "[!]"). */
export const coverTitle = (name: string): string => name.replace(/\([^()]*\)|\[[^[\]]*\]/g, "").trim();

export const screenCountRecord = (query: CatalogQuery): CatalogQuery | null => {
  const screen = screenOf(query);
  return screen === "all"
    ? null
    : { favoritesOnly: screen === "favorites", installedOnly: screen === "installed", page: 1, pageSize: 1 };
};

export const shelfRecord = (query: CatalogQuery): CatalogQuery | null =>
  screenOf(query) === "all" ? { installedOnly: true, sort: "recently-played", page: 1, pageSize: 4 } : null;

export const pageCount = (total: number): number => Math.max(1, Math.ceil(total / PAGE_SIZE));

export const counted = (count: number, one: string, many: string): string => (count === 1 ? one : many);
