import assert from "node:assert/strict";
import { test } from "node:test";
import {
  clearAll, consoleHue, coverTitle, filterChips, libraryTitle, mergeQuery, screenChange,
} from "../../src/library/query";
import { DEFAULT_LIBRARY_PREFERENCES } from "../../src/preferences";
import type { CatalogQuery, ConsoleSummary } from "../../src/records";

const consoles = [{ slug: "snes", name: "Super Nintendo", family: "nintendo", total: 3 }] as ConsoleSummary[];
const base: CatalogQuery = { page: 3, pageSize: 48, sort: "name-asc" };

test("a change removes the fields it leaves unset and its JSON never holds null", () => {
  const query = mergeQuery({ ...base, consoleSlug: "snes", family: "nintendo" }, { consoleSlug: undefined, family: undefined, query: "" });
  assert.equal(JSON.stringify(query), '{"page":3,"pageSize":48,"sort":"name-asc","query":""}');
});

test("a screen change keeps only the screen flags, the empty search and that screen's saved order", () => {
  const query = mergeQuery({ ...base, consoleSlug: "snes", size: "huge", installation: "installed", query: "mario" },
    screenChange("favorites", DEFAULT_LIBRARY_PREFERENCES));
  assert.deepEqual(query, { page: 3, pageSize: 48, sort: "name-asc", query: "", favoritesOnly: true, installedOnly: false });
});

test("chips come in their order with their labels, and clearing all removes every filter at once", () => {
  const query: CatalogQuery = { ...base, query: "  ", consoleSlug: "snes", family: "nintendo", installation: "available", size: "medium" };
  const chips = filterChips(query, consoles);
  assert.deepEqual(chips.map((chip) => [chip.key, chip.label]), [
    ["query", "Busca: “  ”"], ["console", "Super Nintendo"], ["installation", "Não instalados"], ["size", "100 MB a 1 GB"],
  ]);
  assert.deepEqual(filterChips({ ...base, family: "playstation", consoleSlug: "psx" }, []).map((chip) => chip.label), ["psx"]);
  assert.deepEqual(filterChips({ ...base, family: "playstation" }, []).map((chip) => chip.label), ["PlayStation"]);
  assert.deepEqual(mergeQuery(query, clearAll(chips)), { ...base, query: "" });
});

test("the library title follows the screen, then the console, then the family", () => {
  const cases: [Partial<CatalogQuery>, string][] = [
    [{ installedOnly: true, favoritesOnly: true }, "Instalados"],
    [{ favoritesOnly: true, consoleSlug: "snes" }, "Favoritos"],
    [{ consoleSlug: "snes", family: "nintendo" }, "Super Nintendo"],
    [{ consoleSlug: "gba", family: "nintendo" }, "Nintendo"],
    [{ family: "playstation" }, "PlayStation"],
    [{}, "Biblioteca"],
  ];
  for (const [change, title] of cases) assert.equal(libraryTitle({ ...base, ...change }, consoles), title);
});

test("generated art drops bracket groups and the blanks around them, and unknown consoles get hue 220", () => {
  assert.equal(coverTitle("Aventura (Brasil) [!]"), "Aventura");
  assert.equal(coverTitle("Zelda (Rev 1) Edição"), "Zelda  Edição");
  assert.equal(consoleHue("snes"), 262);
  assert.equal(consoleHue("atari"), 220);
});
