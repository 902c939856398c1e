import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { describe, test } from "node:test";
import type { Page } from "playwright-core";
import type { FakeAnswer, FakeGame } from "./fakeBridge";
import { press, stubGamepad } from "./gamepad";
import { profileEntries } from "./settingsData";
import { artifacts, pageServer, until, withPage as withPageAt, type FakeShell, type OpenOptions, type Session } from "./harness";

type Scope = { __fake: FakeShell };
const fake = (page: Page) => page.evaluateHandle(() => (window as unknown as Scope).__fake);

const server = pageServer();

const withPage = (options: OpenOptions, body: (session: Session) => Promise<void>) => withPageAt(server.url, options, body);
const withCatalog = (catalog: { size?: number; games?: FakeGame[] }, options: OpenOptions, body: (session: Session) => Promise<void>) =>
  withPage({ ...options, shell: { ...options.shell, catalog } }, body);

/** The catalog_query records sent so far. */
const records = (page: Page) => page.evaluate(() =>
  (window as unknown as Scope).__fake.calls.filter((call) => call.command === "catalog_query").map((call) => call.args.query));
const callCount = (page: Page, command: string) =>
  page.evaluate((name) => (window as unknown as Scope).__fake.calls.filter((call) => call.command === name).length, command);
const settled = (page: Page) => page.locator('.results[aria-busy="false"]').waitFor({ state: "attached" });
const cardNames = (page: Page) => page.locator(".results .game-name").allTextContents();
const focusedLabel = (page: Page) => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? null);
const rail = (page: Page, name: string) => page.getByRole("button", { name }).click();

const game = (id: string, extra: Partial<FakeGame> = {}): FakeGame => ({ id, name: `Jogo ${id}`, consoleSlug: "snes", ...extra });
const many = (count: number, extra: Partial<FakeGame> = {}) =>
  Array.from({ length: count }, (_, index) => game(String(index).padStart(3, "0"), extra));

describe("library loads", () => {
  test("the records at start, on favourites and on installed", async () => {
    const storage = { "launcher.library": JSON.stringify({ view: "grid", sort: { all: "console", favorites: "size-asc", installed: "name-desc" } }) };
    await withCatalog({ size: 30 }, { storage }, async ({ page }) => {
      await settled(page);
      await until(page, () => (window as unknown as Scope).__fake.calls.some((call) => call.command === "catalog_sync"), null);
      const start = await records(page);
      assert.deepEqual(start.slice(0, 2), [
        { page: 1, pageSize: 48, sort: "console" },
        { installedOnly: true, sort: "recently-played", page: 1, pageSize: 4 },
      ]);
      const cases: [string, unknown, unknown][] = [
        ["Abrir favoritos",
          { page: 1, pageSize: 48, sort: "size-asc", favoritesOnly: true, installedOnly: false, query: "" },
          { favoritesOnly: true, installedOnly: false, page: 1, pageSize: 1 }],
        ["Abrir instalados",
          { page: 1, pageSize: 48, sort: "name-desc", favoritesOnly: false, installedOnly: true, query: "" },
          { favoritesOnly: false, installedOnly: true, page: 1, pageSize: 1 }],
      ];
      for (const [button, main, count] of cases) {
        const before = (await records(page)).length;
        await rail(page, button);
        await until(page, (n) => (window as unknown as Scope).__fake.calls.filter((call) => call.command === "catalog_query").length >= n + 2, before);
        assert.deepEqual((await records(page)).slice(before), [main, count]);
      }
    });
  });

  test("typing ab quickly: the late answer for a is dropped", async () => {
    await withCatalog({ games: [game("1", { name: "Alfa" }), game("2", { name: "Abismo" })] }, {}, async ({ page }) => {
      await settled(page);
      await page.evaluate(() => { (window as unknown as Scope).__fake.answers.catalog_query = "hold"; });
      const search = page.getByRole("searchbox", { name: "Buscar jogos" });
      await search.pressSequentially("ab");
      await until(page, () => (window as unknown as Scope).__fake.heldCount("catalog_query") === 2, null);
      await page.evaluate(() => {
        (window as unknown as Scope).__fake.release("catalog_query", undefined, 1);
        (window as unknown as Scope).__fake.release("catalog_query", undefined, 0);
      });
      await settled(page);
      assert.deepEqual(await cardNames(page), ["Abismo"]);
      assert.equal(await page.locator(".results-count").textContent(), "1 jogo");
    });
  });

  test("a search of blanks is sent as typed and makes a chip", async () => {
    await withCatalog({ games: [game("1")] }, {}, async ({ page }) => {
      await settled(page);
      await page.getByRole("searchbox", { name: "Buscar jogos" }).fill("  ");
      await page.getByRole("button", { name: "Remover filtro Busca: “  ”" }).waitFor();
      assert.equal(((await records(page)).at(-1) as { query: string }).query, "  ");
      await page.getByRole("button", { name: "Limpar busca" }).click();
      assert.equal(await focusedLabel(page), "Buscar jogos");
    });
  });

  test("a console brings its family, its chip clears both, and a family clears the console", async () => {
    await withCatalog({ size: 40 }, {}, async ({ page }) => {
      await settled(page);
      await page.getByRole("button", { name: "PlayStation 1" }).click();
      await until(page, () => {
        const calls = (window as unknown as Scope).__fake.calls.filter((call) => call.command === "catalog_query");
        return (calls.at(-1)!.args.query as { consoleSlug?: string }).consoleSlug === "psx";
      }, null);
      assert.deepEqual((await records(page)).at(-1), { page: 1, pageSize: 48, sort: "name-asc", family: "playstation", consoleSlug: "psx" });
      await until(page, () => document.querySelector(".library-title")?.textContent === "PlayStation 1", null);
      await page.getByRole("button", { name: "Remover filtro PlayStation 1" }).click();
      await until(page, () => document.querySelector(".library-title")?.textContent === "Biblioteca", null);
      assert.deepEqual((await records(page)).at(-1), { page: 1, pageSize: 48, sort: "name-asc" });
      await page.getByRole("button", { name: "Super Nintendo" }).click();
      await page.getByRole("button", { name: "Família Nintendo" }).click();
      await until(page, () => document.querySelector(".library-title")?.textContent === "Nintendo", null);
      assert.deepEqual((await records(page)).at(-1), { page: 1, pageSize: 48, sort: "name-asc", family: "nintendo" });
    });
  });

  test("Situação only on all; a screen switch clears installation and size; a sort is stored for its screen only", async () => {
    await withCatalog({ size: 40 }, {}, async ({ page }) => {
      await settled(page);
      await page.getByRole("button", { name: "Filtros" }).click();
      await page.getByRole("radiogroup", { name: "Situação" }).getByRole("radio", { name: "Instalados", exact: true }).click();
      await page.getByRole("radiogroup", { name: "Tamanho" }).getByRole("radio", { name: "Mais de 8 GB" }).click();
      await page.getByRole("button", { name: "2 ativos" }).waitFor();
      await page.locator(".chips").getByRole("button", { name: "Limpar filtros" }).waitFor();
      await rail(page, "Abrir instalados");
      await page.getByRole("button", { name: "Filtros" }).click();
      assert.equal(await page.getByRole("radiogroup", { name: "Situação" }).count(), 0);
      await page.getByRole("radiogroup", { name: "Tamanho" }).getByRole("radio", { name: "Qualquer", checked: true }).waitFor();
      const last = (await records(page)).at(-2) as Record<string, unknown>;
      assert.ok(!("installation" in last) && !("size" in last));

      const before = (await records(page)).length;
      await page.getByRole("combobox", { name: "Ordenar jogos" }).click();
      await page.getByRole("option", { name: "Jogados recentemente" }).click();
      await page.getByRole("combobox", { name: "Ordenar jogos" }).click();
      await page.getByRole("option", { name: "Maior tamanho" }).click();
      await settled(page);
      assert.deepEqual(JSON.parse((await page.evaluate(() => localStorage.getItem("launcher.library")))!),
        { view: "grid", sort: { all: "name-asc", favorites: "name-asc", installed: "size-desc" } });
      assert.equal((await records(page)).length, before + 1, "the order already shown makes no call");
    });
  });

  const warnings = async (page: Page) => {
    const seen: string[] = [];
    page.on("console", (message) => {
      if (message.type() === "warning") seen.push(message.text());
    });
    return seen;
  };
  const storedCases: [string, string, string[], Record<string, string>][] = [
    ["a bad view", JSON.stringify({ view: "mosaic", sort: { all: "console" } }),
      ["Visualização da biblioteca inválida; usando a padrão."], { view: "game-grid", sort: "console" }],
    ["a bad favourites sort", JSON.stringify({ view: "list", sort: { all: "size-asc", favorites: "size", installed: "console" } }),
      ["Ordem da biblioteca inválida (favorites); usando a padrão."], { view: "game-list", sort: "size-asc" }],
    ["unreadable text", "{nope", ["Não foi possível ler as preferências da biblioteca; usando as padrões."], { view: "game-grid", sort: "name-asc" }],
  ];
  for (const [name, stored, expected, shown] of storedCases) {
    test(`stored preferences with ${name}`, async () => {
      const session = { storage: { "launcher.library": stored } };
      await withCatalog({ games: [game("1")] }, session, async ({ page }) => {
        const seen = await warnings(page);
        await page.reload();
        await settled(page);
        assert.deepEqual(seen, expected);
        await page.locator(`.results .${shown.view}`).waitFor();
        assert.equal(((await records(page))[0] as { sort: string }).sort, shown.sort);
      });
    });
  }
});

describe("library pages and favourites", () => {
  for (const [count, pages] of [[48, 1], [49, 2]] as const) {
    test(`${count} results make ${pages} page(s)`, async () => {
      await withCatalog({ games: many(count) }, {}, async ({ page }) => {
        await settled(page);
        await page.getByText(`Página 1 de ${pages}`).waitFor();
        assert.equal(await page.getByRole("button", { name: "Próxima página" }).isDisabled(), pages === 1);
        if (pages === 2) {
          await page.getByRole("button", { name: "Próxima página" }).click();
          await page.getByText("Página 2 de 2").waitFor();
          await until(page, () => document.activeElement?.getAttribute("aria-label") === "Abrir Jogo 048", null);
        }
      });
    });
  }

  test("un-favouriting the only game of the last page goes back a page, then to the empty state", async () => {
    await withCatalog({ games: many(49, { favorite: true }) }, {}, async ({ page }) => {
      await rail(page, "Abrir favoritos");
      await settled(page);
      await page.getByRole("button", { name: "Próxima página" }).click();
      await page.getByText("Página 2 de 2").waitFor();
      await page.getByRole("button", { name: "Remover Jogo 048 dos favoritos" }).click();
      await page.getByText("Página 1 de 1").waitFor();
      await until(page, () => document.activeElement?.getAttribute("aria-label") === "Abrir Jogo 000", null);
    });
    await withCatalog({ games: [game("1", { favorite: true })] }, {}, async ({ page }) => {
      await rail(page, "Abrir favoritos");
      await page.getByRole("button", { name: "Remover Jogo 1 dos favoritos" }).click();
      await page.getByRole("heading", { name: "Seus favoritos começam aqui" }).waitFor();
    });
  });

  // The card at the same index keeps the place; without one, the last card's open button. With 49 games a
  // game of the next page comes in as the focused one leaves.
  const unfavourites: [string[], string, string, number][] = [
    [["1", "2", "3"], "1", "Abrir Jogo 2", 2], [["1", "2", "3"], "3", "Abrir Jogo 2", 2],
    [many(49).map((item) => item.id), "005", "Abrir Jogo 006", 48],
  ];
  for (const [ids, removed, expected, left] of unfavourites) {
    test(`un-favouriting focused card ${removed} of ${ids.length} moves the focus to its place`, async () => {
      await withCatalog({ games: ids.map((id) => game(id, { favorite: true })) }, {}, async ({ page }) => {
        await rail(page, "Abrir favoritos");
        await settled(page);
        await page.getByRole("button", { name: `Remover Jogo ${removed} dos favoritos` }).focus();
        await page.keyboard.press("Enter");
        await until(page, (name) => !Array.from(document.querySelectorAll(".results .game-name")).some((item) => item.textContent === name),
          `Jogo ${removed}`);
        assert.equal(await page.locator(".results .game-card").count(), left);
        await until(page, (name) => document.activeElement?.getAttribute("aria-label") === name, expected);
      });
    });
  }

  test("a favourite click while a toggle runs makes no call", async () => {
    await withCatalog({ games: [game("1"), game("2")] }, { shell: { answers: { favorite_set: "hold" } } }, async ({ page }) => {
      await settled(page);
      await page.getByRole("button", { name: "Adicionar Jogo 1 aos favoritos" }).click();
      await page.getByRole("button", { name: "Adicionar Jogo 2 aos favoritos" }).click({ force: true });
      assert.equal(await callCount(page, "favorite_set"), 1);
      assert.equal(await page.getByRole("button", { name: "Adicionar Jogo 2 aos favoritos" }).getAttribute("aria-disabled"), "true");
    });
  });
});

describe("library states", () => {
  const empty: [string, OpenOptions, (page: Page) => Promise<void>, string, string][] = [
    ["a chip is active", {}, async (page) => { await page.getByRole("searchbox", { name: "Buscar jogos" }).fill("zzz"); },
      "Nenhum jogo encontrado", "Limpar filtros"],
    ["installed", {}, (page) => rail(page, "Abrir instalados"), "Nenhum jogo instalado", "Explorar biblioteca"],
    ["favourites", {}, (page) => rail(page, "Abrir favoritos"), "Seus favoritos começam aqui", "Explorar biblioteca"],
    ["an empty catalog",
      { shell: { answers: { catalog_sync: { value: { changed: false, state: { revision: null, syncedAt: null, total: 0, withSourceUrl: 0 } } } } } },
      async () => undefined, "Sua biblioteca está pronta para começar", "Atualizar catálogo"],
    ["a catalog that answers nothing", {}, async () => undefined, "Nenhum jogo encontrado", "Atualizar catálogo"],
  ];
  for (const [name, options, step, title, button] of empty) {
    test(`empty state: ${name}`, async () => {
      await withCatalog({ games: [] }, options, async ({ page }) => {
        await settled(page);
        await step(page);
        await page.getByRole("heading", { name: title }).waitFor();
        await page.locator(".empty-state").getByRole("button", { name: button }).waitFor();
      });
    });
  }

  test("the shelf: played and installed only, gone on page 2 and with a chip", async () => {
    const games = [
      game("played", { installed: true, lastPlayedAt: "2026-03-01T10:00:00Z" }),
      game("never", { installed: true }),
      game("elsewhere", { lastPlayedAt: "2026-03-02T10:00:00Z" }),
      ...many(48),
    ];
    await withCatalog({ games }, {}, async ({ page }) => {
      await settled(page);
      const tiles = page.locator(".shelf-tile");
      await tiles.first().waitFor();
      assert.deepEqual(await tiles.evaluateAll((items) => items.map((item) => item.getAttribute("aria-label"))),
        ["Jogo played, jogado em 1 de mar."]);
      await page.getByRole("button", { name: "Próxima página" }).click();
      await page.getByText("Página 2 de 2").waitFor();
      assert.equal(await tiles.count(), 0);
      await page.getByRole("searchbox", { name: "Buscar jogos" }).fill("jogo");
      await settled(page);
      assert.equal(await tiles.count(), 0);
      await page.getByRole("button", { name: "Limpar busca" }).click();
      await tiles.first().waitFor();
      await page.getByRole("button", { name: "Ver instalados" }).click();
      await page.getByRole("heading", { name: "Instalados" }).first().waitFor();
    });
  });

  test("a failing cover URL falls back to generated art; unknown consoles get hue 220", async () => {
    const games = [game("a", { coverUrl: `${server.url}not-an-image.png` }), game("b", { consoleSlug: "atari", name: "Pong (Mundo) [b]" })];
    await withCatalog({ games }, {}, async ({ page }) => {
      await until(page, () => document.querySelectorAll(".cover-art.generated").length === 2, null);
      assert.deepEqual(await page.locator(".cover-art.generated").evaluateAll((items) => items.map((item) => item.getAttribute("data-hue"))),
        ["262", "220"]);
      assert.equal(await page.locator(".game-card").nth(1).locator(".cover-title").textContent(), "Pong");
    });
  });

  test("a new page's cards start their covers afresh: the shimmer, and the old cover gone at once", async () => {
    const cover = (id: string) => `data:image/svg+xml,<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><title>${id}</title></svg>`;
    await withCatalog({ games: many(49).map((item) => ({ ...item, coverUrl: cover(item.id) })) }, {}, async ({ page }) => {
      await until(page, () => document.querySelectorAll(".results .cover-art.loaded").length === 48, null);
      // Read in the same turn as the new page is drawn, before its cover can load.
      const first = page.evaluate(() => new Promise<[string | null, string, string]>((resolve) => {
        const observer = new MutationObserver(() => {
          const art = document.querySelector(".results .cover-art");
          if (document.querySelector(".results .game-name")?.textContent !== "Jogo 048" || !art) return;
          observer.disconnect();
          const image = art.querySelector("img")!;
          resolve([art.getAttribute("class"), image.getAttribute("src")!, getComputedStyle(image).opacity]);
        });
        observer.observe(document, { subtree: true, childList: true, characterData: true });
      }));
      await page.getByRole("button", { name: "Próxima página" }).click();
      assert.deepEqual(await first, ["cover-art loading", cover("048"), "0"]);
      await page.locator(".results .cover-art.loaded").waitFor();
    });
  });

  test("an access failure of the main load leads to the access settings", async () => {
    const answers = { catalog_query: { error: { code: "ACCESS_REQUIRED", message: "Conecte o acesso ao catálogo." } } };
    await withPage({ shell: { answers } }, async ({ page }) => {
      await page.getByRole("alert").getByText("Conecte o acesso ao catálogo.").waitFor();
      await page.getByRole("button", { name: "Conectar acesso" }).click();
      await page.getByRole("heading", { name: "Configurações", level: 1 }).waitFor();
    });
  });

  test("overlapping syncs: the newer one's consoles stay, the older failure is dropped, busy until both end", async () => {
    const consoles = (name: string) => ({ value: [{ slug: "nes", name, family: "nintendo", block: 0, emulator: "", expectedWithUrl: 0, total: 3, withSourceUrl: 0 }] });
    const answers = { catalog_sync: "hold" as const, catalog_query: { error: { code: "X", message: "Falhou." } } };
    await withPage({ shell: { answers } }, async ({ page }) => {
      const shell = await fake(page);
      await until(page, () => (window as unknown as Scope).__fake.heldCount("catalog_sync") === 1, null);
      await page.getByRole("button", { name: "Tentar novamente" }).click();
      await until(page, () => (window as unknown as Scope).__fake.heldCount("catalog_sync") === 2, null);
      await page.evaluate((answer) => {
        const f = (window as unknown as Scope).__fake;
        f.answers.catalog_query = { value: { items: [], total: 0, totalBytes: 0, page: 1, pageSize: 48 } };
        f.answers.catalog_consoles = answer;
        f.release("catalog_sync", { value: { changed: true, state: { revision: "r2", syncedAt: null, total: 3, withSourceUrl: 3 } } }, 1);
      }, consoles("Novo"));
      await page.getByRole("button", { name: "Novo" }).waitFor();
      const sync = page.locator(".top-bar").getByRole("button", { name: "Atualizar catálogo" });
      assert.equal(await sync.getAttribute("aria-busy"), "true");
      await shell.evaluate((f) => f.release("catalog_sync", { error: { code: "OLD", message: "Sincronização antiga falhou." } }));
      await page.locator('.top-bar [aria-busy="false"]').waitFor();
      assert.equal(await page.getByText("Sincronização antiga falhou.").count(), 0);
      assert.equal(await page.getByRole("button", { name: "Novo" }).count(), 1);
    });
  });
});

describe("game dialog", () => {
  const state = (extra: Record<string, unknown> = {}) => ({
    value: { installed: false, canInstall: !extra.installed, preparation: null, issue: null, history: [], ...extra },
  });
  const ready = { profileId: "snes", ready: true, issues: [] };
  const notReady = { profileId: "snes", ready: false, issues: [{ code: "BIOS", message: "Falta o arquivo de sistema." }] };
  const job = (status: string) => ({
    id: "j1", gameId: "1", status, downloadedBytes: 0, totalBytes: 100, bytesPerSecond: 0, error: null, name: "Jogo 1",
    consoleSlug: "snes", coverUrl: null, addedAt: "2026-03-01T10:00:00Z", updatedAt: "2026-03-01T10:00:00Z",
  });
  const session = { id: "s1", gameId: "1", purpose: "play", profileId: "snes", startedAt: "2026-03-01T10:00:00Z", endedAt: null, exitCode: null, exitSignal: null, status: "running", logPath: null, error: null };
  const snapshot = (jobs: unknown[], sessions: unknown[] = []) => ({ value: { jobs, concurrency: 2, sessions } });
  const offers: [string, unknown, unknown, string[], string | null][] = [
    ["not installed, installable", state(), snapshot([]), ["Instalar jogo"], null],
    ["not installed, not installable", state({ canInstall: false, issue: { code: "ACCESS_REQUIRED", message: "Conecte o acesso." } }), snapshot([]), [], "Conecte o acesso."],
    ["queued", state(), snapshot([job("queued")]), ["Na fila · Ver download"], null],
    ["failed download", state(), snapshot([job("error")]), ["Falha · Ver download"], null],
    ["installed and ready", state({ installed: true, preparation: ready, history: [{ ...session, status: "ended", exitCode: 1 }] }), snapshot([]),
      ["Jogar", "Desinstalar"], "Última sessão: 01/03/2026, 07:00. Encerrado com código 1."],
    ["installed, not ready", state({ installed: true, preparation: notReady }), snapshot([]), ["Preparar emulador", "Desinstalar"], "Falta o arquivo de sistema."],
    ["running", state({ installed: true, preparation: ready, history: [session] }), snapshot([], [session]), ["Encerrar jogo", "Desinstalar"], "Jogo em execução."],
  ];
  for (const [name, gameState, list, buttons, text] of offers) {
    test(`offers: ${name}`, async () => {
      const answers = { game_state: gameState, download_list: list } as Record<string, FakeAnswer>;
      await withCatalog({ games: [game("1")] }, { shell: { answers } }, async ({ page }) => {
        await page.getByRole("button", { name: "Abrir Jogo 1" }).click();
        const section = page.getByRole("region", { name: "Instalação e execução" });
        await page.locator('.game-actions[aria-busy="false"]').waitFor();
        await until(page, () => !document.querySelector(".game-actions")?.textContent?.includes("Consultando"), null);
        assert.deepEqual((await section.getByRole("button").allTextContents()).map((label) => label.trim()), buttons);
        if (text) await section.getByText(text).waitFor();
        if (name === "running") assert.ok(await section.getByRole("button", { name: "Desinstalar" }).isDisabled());
      });
    });
  }

  test("Preparar emulador opens the emulators settings with the console chosen", async () => {
    const answers = { game_state: state({ installed: true, preparation: notReady }), emulator_profiles: { value: profileEntries() } };
    await withCatalog({ games: [game("1", { consoleSlug: "gba" })] }, { shell: { answers } }, async ({ page }) => {
      await page.getByRole("button", { name: "Abrir Jogo 1" }).click();
      await page.getByRole("button", { name: "Preparar emulador" }).click();
      await page.getByRole("tab", { name: "Emuladores", selected: true }).waitFor();
      await page.locator('.profile-list [aria-pressed="true"]').getByText("Game Boy Advance").waitFor();
      assert.equal(await page.getByRole("dialog").count(), 0);
    });
  });

  test("two quick Jogar clicks make one call", async () => {
    const answers = { game_state: state({ installed: true, preparation: ready }), game_launch: "hold" as const };
    await withCatalog({ games: [game("1")] }, { shell: { answers } }, async ({ page }) => {
      await page.getByRole("button", { name: "Abrir Jogo 1" }).click();
      const play = page.getByRole("button", { name: "Jogar" });
      await play.click();
      await page.getByRole("button", { name: "Abrindo…" }).click({ force: true });
      assert.equal(await callCount(page, "game_launch"), 1);
    });
  });

  test("a game that left the catalog says so; the dialog closes on Escape back to its card", async () => {
    await withCatalog({ games: [game("1", { active: false, installed: true })] }, {}, async ({ page }) => {
      await page.getByRole("button", { name: "Abrir Jogo 1" }).click();
      await page.getByText("Este título saiu do catálogo. Seus dados locais foram preservados.").waitFor();
      assert.equal(await page.getByRole("dialog").getAttribute("data-state"), "open");
      await page.keyboard.press("Escape");
      await page.getByRole("dialog").waitFor({ state: "detached" });
      assert.equal(await focusedLabel(page), "Abrir Jogo 1");
    });
  });

  // The dialog opens on its first control, the favourite button; the game's action comes with its state. A user
  // who acted before it came (a Tab away, or Enter or a click on the favourite button itself) keeps the focus.
  const firstActs: [string, ((page: Page) => Promise<void>) | null, string][] = [
    ["goes to it", null, "Instalar jogo"],
    ["that Tab moved stays", (page) => page.keyboard.press("Tab"), "Fechar detalhes"],
    ["stays on the favourite pressed by Enter", (page) => page.keyboard.press("Enter"), "Remover dos favoritos"],
    ["stays on the favourite clicked", (page) => page.getByRole("button", { name: "Adicionar aos favoritos" }).click(), "Remover dos favoritos"],
  ];
  for (const [outcome, act, focused] of firstActs) {
    test(`the game's action shows after the opening: the focus ${outcome}`, async () => {
      await withCatalog({ games: [game("1")] }, { shell: { answers: { game_state: "hold" } } }, async ({ page }) => {
        const focusedName = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent);
        await page.getByRole("button", { name: "Abrir Jogo 1" }).click();
        await until(page, () => document.activeElement?.textContent === "Adicionar aos favoritos", null);
        await act?.(page);
        if (focused === "Remover dos favoritos") await page.getByRole("button", { name: "Remover dos favoritos" }).waitFor();
        await until(page, () => (window as unknown as Scope).__fake.heldCount("game_state") === 1, null);
        await page.evaluate(() => (window as unknown as Scope).__fake.release("game_state"));
        await page.getByRole("button", { name: "Instalar jogo" }).waitFor();
        assert.equal(await focusedName(), focused);
      });
    });
  }

  // With 49 games a game of the next page comes in as the trigger's game leaves.
  for (const [games, opened, first] of [[["1", "2"], "1", "2"], [many(49).map((item) => item.id), "005", "000"]] as const) {
    test(`closing after the trigger card went away focuses the first game (${games.length} games)`, async () => {
      await withCatalog({ games: games.map((id) => game(id, { favorite: true })) }, {}, async ({ page }) => {
        await rail(page, "Abrir favoritos");
        await page.getByRole("button", { name: `Abrir Jogo ${opened}` }).click();
        await page.getByRole("dialog").getByRole("button", { name: "Remover dos favoritos" }).click();
        await page.getByRole("dialog").getByRole("button", { name: "Adicionar aos favoritos" }).waitFor();
        await until(page, (name) => !Array.from(document.querySelectorAll(".results .game-name")).some((item) => item.textContent === name),
          `Jogo ${opened}`);
        await page.getByRole("button", { name: "Fechar detalhes" }).click();
        await until(page, (name) => document.activeElement?.getAttribute("aria-label") === name, `Abrir Jogo ${first}`);
      });
    });
  }

  test("the uninstall confirmation: Escape closes only it, a right press outside nothing, a failure keeps it open", async () => {
    const answers = {
      game_state: state({ installed: true, preparation: ready }),
      game_uninstall: { error: { code: "BUSY", message: "Arquivos em uso." } },
    };
    await withCatalog({ games: [game("1")] }, { shell: { answers } }, async ({ page }) => {
      await page.getByRole("button", { name: "Abrir Jogo 1" }).click();
      await page.getByRole("button", { name: "Desinstalar", exact: true }).click();
      const confirm = page.getByRole("dialog", { name: "Desinstalar este jogo?" });
      await confirm.waitFor();
      await page.keyboard.press("Escape");
      await confirm.waitFor({ state: "detached" });
      assert.equal(await page.getByRole("dialog").count(), 1);
      await page.getByRole("button", { name: "Desinstalar", exact: true }).click();
      await page.mouse.click(5, 5, { button: "right" });
      await page.keyboard.down("Control");
      await page.mouse.click(5, 5);
      await page.keyboard.up("Control");
      assert.equal(await page.getByRole("dialog").count(), 2);
      await confirm.getByRole("button", { name: "Desinstalar jogo" }).click();
      await page.getByRole("region", { name: "Instalação e execução" }).getByText("Arquivos em uso.").waitFor();
      assert.equal(await confirm.count(), 1);
    });
  });

  test("the focus stays in the dialog: after Instalar jogo on the download's button, after an uninstall on Instalar jogo", async () => {
    const games = [game("1"), game("2", { installed: true })];
    await withCatalog({ games }, { shell: { queue: { jobs: [] }, answers: { game_uninstall: "hold" } } }, async ({ page }) => {
      const focusedText = () => page.evaluate(() => document.activeElement?.textContent?.trim() ?? null);
      const dialog = page.getByRole("dialog", { name: "Jogo 1" });
      await page.getByRole("button", { name: "Abrir Jogo 1" }).click();
      await dialog.getByRole("button", { name: "Instalar jogo" }).focus();
      await page.keyboard.press("Enter");
      await dialog.getByRole("button", { name: "Na fila · Ver download" }).waitFor();
      await until(page, () => document.activeElement?.textContent?.trim() === "Na fila · Ver download", null);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });

      await page.getByRole("button", { name: "Abrir Jogo 2" }).click();
      await page.getByRole("button", { name: "Desinstalar", exact: true }).focus();
      await page.keyboard.press("Enter");
      const confirm = page.getByRole("dialog", { name: "Desinstalar este jogo?" });
      await confirm.waitFor();
      await page.keyboard.press("Tab");
      assert.equal(await focusedText(), "Desinstalar jogo");
      await page.keyboard.press("Enter");
      // While the uninstall runs the confirmation's buttons are announced as disabled: the pressed one keeps the focus.
      await until(page, () => (window as unknown as Scope).__fake.heldCount("game_uninstall") === 1, null);
      assert.equal(await focusedText(), "Desinstalar jogo");
      assert.equal(await confirm.getByRole("button", { name: "Desinstalar jogo" }).getAttribute("aria-disabled"), "true");
      await page.evaluate(() => {
        const fake = (window as unknown as Scope).__fake;
        fake.games.find((item) => item.id === "2")!.installed = false;
        fake.release("game_uninstall", { value: null });
      });
      await confirm.waitFor({ state: "detached" });
      await page.getByRole("button", { name: "Instalar jogo" }).waitFor();
      await until(page, () => document.activeElement?.textContent?.trim() === "Instalar jogo", null);
      await page.keyboard.press("Escape");
      await page.getByRole("dialog").waitFor({ state: "detached" });
    });
  });

  test("Escape and the controller's back close the dialog wherever the focus is", async () => {
    await withCatalog({ games: [game("1")] }, { before: [stubGamepad] }, async ({ page }) => {
      for (const back of [() => page.keyboard.press("Escape"), () => press(page, 1)]) {
        await page.getByRole("button", { name: "Abrir Jogo 1" }).click();
        await page.getByRole("button", { name: "Instalar jogo" }).waitFor();
        await page.evaluate(() => (document.activeElement as HTMLElement).blur());
        await back();
        await page.getByRole("dialog").waitFor({ state: "detached" });
      }
    });
  });

  test("screenshots of the grid, compact grid, list and dialog in both themes", async () => {
    await mkdir(artifacts, { recursive: true });
    for (const scheme of ["light", "dark"] as const) {
      await withCatalog({ size: 60 }, { colorScheme: scheme }, async ({ page }) => {
        await settled(page);
        for (const [layout, label] of [["grid", "Grade"], ["compact", "Grade compacta"], ["list", "Lista"]] as const) {
          await page.getByRole("radio", { name: label, exact: true }).click();
          await settled(page);
          await page.screenshot({ path: path.join(artifacts, `library-${layout}-${scheme}.png`), animations: "disabled" });
        }
        await page.locator(".game-open").first().click();
        await page.locator('.game-actions[aria-busy="false"]').waitFor();
        await page.screenshot({ path: path.join(artifacts, `game-dialog-${scheme}.png`), animations: "disabled" });
      });
    }
  });
});

describe("library page size", () => {
  test("after 200 keystrokes and 50 page steps the document is as large as a fresh one; dialogs leave no listeners", async () => {
    const count = (page: Page) => page.evaluate(() => document.getElementsByTagName("*").length);
    let fresh = 0;
    let pages = "";
    await withCatalog({ size: 2000 }, {}, async ({ page }) => {
      await page.locator(".pagination span").waitFor();
      await settled(page);
      pages = (await page.locator(".pagination span").textContent())!;
      await page.locator(".game-open").first().focus();
      fresh = await count(page);
    });
    await withCatalog({ size: 2000 }, {}, async ({ page }) => {
      await settled(page);
      const search = page.getByRole("searchbox", { name: "Buscar jogos" });
      for (let index = 0; index < 100; index += 1) {
        await search.press("a");
        await search.press("Backspace");
      }
      await page.getByRole("button", { name: "Limpar busca" }).waitFor({ state: "detached" });
      for (let index = 0; index < 50; index += 1) {
        await settled(page);
        await page.getByRole("button", { name: index % 2 ? "Página anterior" : "Próxima página" }).click();
      }
      await page.getByText(pages).waitFor();
      await settled(page);
      assert.equal(await page.locator(".results .game-card").count(), 48);
      await page.locator(".game-open").first().focus();
      assert.equal(await count(page), fresh);

      const client = await page.context().newCDPSession(page);
      const listeners = async () => {
        let total = 0;
        for (const target of ["window", "document"]) {
          const { result } = await client.send("Runtime.evaluate", { expression: target });
          total += (await client.send("DOMDebugger.getEventListeners", { objectId: result.objectId! })).listeners.length;
        }
        return total;
      };
      const before = await listeners();
      await page.locator(".game-open").first().click();
      await page.getByRole("dialog").waitFor();
      await page.getByRole("button", { name: "Fechar detalhes" }).click();
      await rail(page, "Abrir downloads");
      await rail(page, "Abrir biblioteca");
      await settled(page);
      assert.equal(await listeners(), before);
    });
  });
});
