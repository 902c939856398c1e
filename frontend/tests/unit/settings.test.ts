import assert from "node:assert/strict";
import { test } from "node:test";
import {
  DEFAULT_DOWNLOAD_PREFERENCES, DEFAULT_LIBRARY_PREFERENCES, loadDownloadPreferences, loadLibraryPreferences,
  queryForScreen, saveLibraryPreferences, screenOf,
} from "../../src/preferences";
import type { SettingsStore } from "../../src/storage";
import { readTheme, writeTheme } from "../../src/theme";

/** A stored text, a storage that throws on every access, or nothing stored. */
function storeWith(text: string | null | "throws"): SettingsStore & { written: Record<string, string> } {
  const written: Record<string, string> = {};
  const fail = () => {
    throw new Error("SecurityError");
  };
  return {
    written,
    getItem: () => (text === "throws" ? fail() : text),
    setItem: (key, value) => (text === "throws" ? fail() : void (written[key] = value)),
  };
}

function collect<T>(read: (store: SettingsStore, warn: (message: string) => void) => T, text: string | null | "throws") {
  const warnings: string[] = [];
  return { value: read(storeWith(text), (message) => warnings.push(message)), warnings };
}

test("theme reads light and dark, everything else as system", () => {
  const cases: [string | null | "throws", string, string[]][] = [
    [null, "system", []],
    ["light", "light", []],
    ["dark", "dark", []],
    ["system", "system", []],
    ["blue", "system", []],
    ['"dark"', "system", []],
    ["throws", "system", ["Não foi possível ler o tema salvo; usando o do sistema."]],
  ];
  for (const [text, expected, warnings] of cases) assert.deepEqual(collect(readTheme, text), { value: expected, warnings }, String(text));

  const store = storeWith(null);
  writeTheme(store, "system", () => assert.fail("no warning"));
  assert.equal(store.written["launcher.theme"], "system");
  const warnings: string[] = [];
  writeTheme(storeWith("throws"), "dark", (message) => warnings.push(message));
  assert.deepEqual(warnings, ["Não foi possível salvar o tema; ele vale só até fechar o app."]);
});

test("library preferences keep each valid field, warn for each bad one, and take a value that is no object silently", () => {
  const unreadable = "Não foi possível ler as preferências da biblioteca; usando as padrões.";
  const cases: [string | null | "throws", typeof DEFAULT_LIBRARY_PREFERENCES, string[]][] = [
    [null, DEFAULT_LIBRARY_PREFERENCES, []],
    ["throws", DEFAULT_LIBRARY_PREFERENCES, [unreadable]],
    ["{", DEFAULT_LIBRARY_PREFERENCES, [unreadable]],
    ...['"grid"', "null", "[1]", "5"].map((text): typeof cases[number] => [text, DEFAULT_LIBRARY_PREFERENCES, []]),
    ['{"view":"list","sort":{"favorites":"size-desc"}}',
      { view: "list", sort: { ...DEFAULT_LIBRARY_PREFERENCES.sort, favorites: "size-desc" } }, []],
    ['{"view":"cards","sort":{"all":"console","installed":"newest"}}',
      { view: "grid", sort: { ...DEFAULT_LIBRARY_PREFERENCES.sort, all: "console" } },
      ["Visualização da biblioteca inválida; usando a padrão.", "Ordem da biblioteca inválida (installed); usando a padrão."]],
  ];
  for (const [text, expected, warnings] of cases) {
    assert.deepEqual(collect(loadLibraryPreferences, text), { value: expected, warnings }, String(text));
  }
  const warnings: string[] = [];
  saveLibraryPreferences(storeWith("throws"), DEFAULT_LIBRARY_PREFERENCES, (message) => warnings.push(message));
  assert.deepEqual(warnings, ["Não foi possível salvar as preferências da biblioteca; elas valem só até fechar o app."]);
});

test("download preferences name the bad field in their warning", () => {
  const cases: [string | null, typeof DEFAULT_DOWNLOAD_PREFERENCES, string[]][] = [
    [null, DEFAULT_DOWNLOAD_PREFERENCES, []],
    ['["compact"]', DEFAULT_DOWNLOAD_PREFERENCES, []],
    ['{"view":"compact","keep":"week","filter":"ready"}', { view: "compact", keep: "week", filter: "ready" }, []],
    ['{"view":"compact","keep":"month","filter":7}', { ...DEFAULT_DOWNLOAD_PREFERENCES, view: "compact" }, [
      "Preferência de downloads inválida (keep); usando a padrão.",
      "Preferência de downloads inválida (filter); usando a padrão.",
    ]],
  ];
  for (const [text, expected, warnings] of cases) {
    assert.deepEqual(collect(loadDownloadPreferences, text), { value: expected, warnings }, String(text));
  }
});

test("a library screen starts from a clean query with its own saved order", () => {
  const preferences = { view: "grid" as const, sort: { all: "name-desc" as const, favorites: "size-asc" as const, installed: "console" as const } };
  const cases: [Parameters<typeof queryForScreen>[0], Partial<ReturnType<typeof queryForScreen>>][] = [
    ["all", { favoritesOnly: false, installedOnly: false, sort: "name-desc" }],
    ["favorites", { favoritesOnly: true, installedOnly: false, sort: "size-asc" }],
    ["installed", { favoritesOnly: false, installedOnly: true, sort: "console" }],
  ];
  for (const [screen, expected] of cases) {
    const query = queryForScreen(screen, 24, preferences);
    assert.deepEqual(query, { page: 1, pageSize: 24, query: "", ...expected });
    assert.equal(screenOf(query), screen);
    assert.equal(query.consoleSlug ?? query.family ?? query.installation ?? query.size ?? null, null);
  }
});
