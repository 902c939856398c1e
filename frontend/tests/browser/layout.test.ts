// Every view and dialog of the page, at a narrow, a common and a wide window (each a step of the page's
// layout by width) and in both themes, measured by the layout check (tests/browser/layoutCheck.ts): text
// contrast, overlapping texts, texts cut where the layout may not cut them or cut without an ellipsis, and
// glyphs cut by the box that holds them; the covers' titles also at the window's minimum width. Each state is
// also kept as a screenshot in build/test-artifacts/layout/.
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { describe, test } from "node:test";
import type { Page } from "playwright-core";
import type { DownloadListItem, DownloadStatus, GameState, UpdateState } from "../../src/records";
import type { FakeGame, FakeScript } from "./fakeBridge";
import { frames, press, stubGamepad } from "./gamepad";
import { artifacts, pageServer, until, withPage, type FakeShell } from "./harness";
import { inspectLayout, type LayoutFault, type LayoutRules } from "./layoutCheck";
import { ACCESS, RELEASE, profileEntries, session, updateState } from "./settingsData";

type Scope = { __fake: FakeShell };

const server = pageServer();
const shots = path.join(artifacts, "layout");

const RULES: LayoutRules = {
  // A game's name in a card, a row or a shelf tile (one line, with an ellipsis) and the generated art's title
  // (a limit of lines).
  cuttable: [".game-name", ".cover-title"],
  // The art of a game that left the catalog is dimmed to 55 %; its name is printed beside it at full contrast.
  dimmed: [".inactive .game-art"],
};

const MIB = 1024 * 1024;
const HOUR = 3_600_000;
const ago = (ms: number) => new Date(Date.now() - ms).toISOString();
const LONG_NAME = "A Lenda das Estrelas Perdidas do Reino Esquecido: Edição Definitiva (Brasil) [!]";

// Named first in the catalog's order, so the first page shows them beside the synthetic games.
const GAMES: FakeGame[] = [
  { id: "long", name: LONG_NAME, consoleSlug: "gameandwatch", installed: true, lastPlayedAt: ago(2 * HOUR), reportedSizeBytes: 12 * 1024 * MIB },
  { id: "fresh", name: "A Fuga do Vale", consoleSlug: "snes", reportedSizeBytes: 300 * MIB },
  { id: "queued", name: "A Corrida Noturna", consoleSlug: "n64" },
  { id: "ready", name: "A Ilha Perdida", consoleSlug: "gba", installed: true, lastPlayedAt: ago(26 * HOUR) },
  { id: "pending", name: "A Jornada", consoleSlug: "psx", installed: true, favorite: true },
  { id: "broken", name: "A Busca", consoleSlug: "nes" },
];

const job = (id: string, status: DownloadStatus, extra: Partial<DownloadListItem> = {}): DownloadListItem => ({
  id, gameId: `g-${id}`, status, downloadedBytes: 10 * MIB, totalBytes: 100 * MIB, bytesPerSecond: 0, error: null, name: `Jogo ${id}`,
  consoleSlug: "snes", coverUrl: null, addedAt: ago(HOUR), updatedAt: ago(HOUR), ...extra,
});
const JOBS: DownloadListItem[] = [
  job("downloading", "downloading", { gameId: "queued", name: "A Corrida Noturna", consoleSlug: "n64", bytesPerSecond: 3 * MIB, downloadedBytes: 60 * MIB }),
  job("unsized", "queued", { name: "Lenda das Estrelas Perdidas do Reino Esquecido: Edição Definitiva", totalBytes: null, downloadedBytes: 0 }),
  job("queued", "queued", { consoleSlug: "gameandwatch" }),
  job("paused", "paused"),
  job("verifying", "verifying", { downloadedBytes: 100 * MIB }),
  job("installing", "installing", { downloadedBytes: 100 * MIB }),
  job("error", "error", { error: { code: "DOWNLOAD_FAILED", message: "A conexão caiu antes do fim do download. Tente de novo em instantes." } }),
  job("ready", "ready", { downloadedBytes: 100 * MIB, updatedAt: ago(3 * HOUR) }),
  job("canceled", "canceled", { updatedAt: ago(30 * HOUR) }),
];

const gameState = (change: Partial<GameState>): { value: GameState } =>
  ({ value: { installed: false, canInstall: true, preparation: null, issue: null, history: [], ...change } });
const READY = { profileId: "gba", ready: true, issues: [] };
const ENDED = {
  ...session("s0", "gba", "game"), status: "failed", endedAt: "2026-03-10T13:00:00+00:00", exitCode: 3,
  error: { code: "EMULATOR_EXITED", message: "O emulador fechou sem aviso." },
};
const update = (phase: UpdateState["phase"], change: Partial<UpdateState> = {}) => ({ value: updateState(phase, change) });

const setAnswer = (page: Page, command: string, answer: FakeScript | undefined) =>
  page.evaluate(([name, value]) => {
    const answers = (window as unknown as Scope).__fake.answers;
    if (value === undefined) delete answers[name as string];
    else answers[name as string] = value as FakeScript;
  }, [command, answer] as const);
const emit = (page: Page, payload: unknown) =>
  page.evaluate((body) => (window as unknown as Scope).__fake.emit("download-progress", body), payload);

/** Walks the page through its views and dialogs, checking each state; answers the faults found. */
class Walk {
  readonly faults: string[] = [];
  constructor(readonly page: Page, readonly label: string, readonly height: number) {}

  /** Shows the whole of the view (the window grows to its height), checks it and keeps a screenshot. */
  async check(state: string) {
    const { page } = this;
    await page.mouse.move(1, this.height - 1);
    const needed = await page.evaluate(() => {
      const main = document.querySelector(".main-area");
      const dialogs = document.querySelectorAll('[role="dialog"]');
      const dialog = dialogs[dialogs.length - 1];
      // With a dialog open only the dialog is checked, so the page behind it need not show whole.
      if (dialog) return dialog.scrollHeight + 48;
      return main ? main.getBoundingClientRect().top + main.scrollHeight : 0;
    });
    const width = page.viewportSize()!.width;
    await page.setViewportSize({ width, height: Math.min(Math.max(this.height, Math.ceil(needed)), 4000) });
    await frames(page);
    await page.evaluate(() => document.fonts.ready);
    const found: LayoutFault[] = await page.evaluate(inspectLayout, RULES);
    await page.screenshot({ path: path.join(shots, `${this.label}-${state}.png`) });
    await page.setViewportSize({ width, height: this.height });
    // One line per kind of fault and place, with one example and how often it was seen.
    const grouped = new Map<string, { example: LayoutFault; count: number }>();
    for (const fault of found) {
      const key = `${fault.kind} ${fault.where} ${fault.detail.replace(/\d+(\.\d+)?/g, "#")}`;
      const entry = grouped.get(key);
      if (entry) entry.count += 1;
      else grouped.set(key, { example: fault, count: 1 });
    }
    for (const { example, count } of grouped.values()) {
      this.faults.push(`${this.label} ${state}: ${example.kind} "${example.text}" in ${example.where}: ${example.detail}${count > 1 ? ` (×${count})` : ""}`);
    }
  }

  async library() {
    const { page } = this;
    await page.getByRole("button", { name: "Abrir biblioteca" }).click();
    await page.locator(".game-card").nth(47).waitFor();
    await page.getByRole("heading", { name: "Continuar jogando" }).waitFor();
    await this.check("library-grid");
    await page.getByRole("radio", { name: "Grade compacta" }).click();
    await page.locator(".game-grid.compact .game-card").nth(47).waitFor();
    await this.check("library-compact");
    await page.getByRole("radio", { name: "Lista" }).click();
    await page.locator(".game-row").nth(47).waitFor();
    await page.getByRole("button", { name: "Filtros" }).click();
    await page.getByRole("radio", { name: "Instalados", exact: true }).click();
    await page.getByText("Instalados", { exact: true }).and(page.locator(".chip span")).waitFor();
    await this.check("library-list");
    await page.getByRole("button", { name: "Remover filtro Instalados" }).click();
    await page.getByRole("radio", { name: "Grade", exact: true }).click();
    await page.locator(".game-card").nth(47).waitFor();
  }

  /** Opens a game's dialog with the given game state and checks it after `ready` shows. */
  async dialog(state: string, name: string, answer: FakeScript, ready: string, more?: () => Promise<void>) {
    const { page } = this;
    await setAnswer(page, "game_state", answer);
    await page.getByRole("button", { name: `Abrir ${name}`, exact: true }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText(ready, { exact: true }).first().waitFor();
    await more?.();
    await this.check(`dialog-${state}`);
    while (await page.getByRole("dialog").count()) await page.keyboard.press("Escape");
  }

  async dialogs() {
    const { page } = this;
    await this.dialog("install", LONG_NAME, gameState({}), "Instalar jogo");
    await this.dialog("download", "A Corrida Noturna", gameState({}), "Baixando · Ver download");
    const played = gameState({ installed: true, canInstall: false, preparation: READY, history: [ENDED],
      issue: { code: "SOURCE_REVIEW", message: "A fonte deste jogo está em revisão; a instalação atual continua válida." } });
    await this.dialog("play", "A Ilha Perdida", played, "Jogar", async () => {
      await page.getByRole("button", { name: "Desinstalar", exact: true }).click();
      await page.getByRole("dialog", { name: "Desinstalar este jogo?" }).waitFor();
      await this.check("dialog-uninstall");
      await page.keyboard.press("Escape");
    });
    await setAnswer(page, "download_list", {
      value: { jobs: JOBS, concurrency: 2, sessions: [{ ...session("s1", "gba", "game"), gameId: "ready" }] },
    });
    await emit(page, { type: "stateChanged", job: { id: "downloading" } });
    await this.dialog("running", "A Ilha Perdida", played, "Encerrar jogo");
    await setAnswer(page, "download_list", undefined);
    await emit(page, { type: "stateChanged", job: { id: "downloading" } });
    const pending = gameState({ installed: true, canInstall: false, preparation: { profileId: "psx", ready: false, issues: [
      { code: "EMULATOR_MISSING", message: "Prepare o emulador deste console." },
      { code: "SYSTEM_FILE_MISSING", message: "Falta o arquivo de sistema scph5501.bin." },
    ] } });
    await this.dialog("prepare", "A Jornada", pending, "Preparar emulador", async () => {
      await setAnswer(page, "favorite_set", { error: { code: "APP_CLOSING", message: "O aplicativo está fechando; tente de novo depois." } });
      await page.getByRole("button", { name: "Remover dos favoritos" }).click();
      await page.getByRole("dialog").getByRole("alert").waitFor();
      await setAnswer(page, "favorite_set", undefined);
    });
    await this.dialog("error", "A Busca", { error: { code: "GAME_STATE_FAILED", message: "Não foi possível consultar a instalação." } },
      "Verificar novamente");
    await page.getByRole("button", { name: "Tentar novamente" }).click();
  }

  async searchKeyboard() {
    const { page } = this;
    await page.getByRole("searchbox", { name: "Buscar jogos" }).focus();
    await press(page, 0); // The controller's accept opens the on-screen keyboard.
    const keyboard = page.getByRole("dialog", { name: "Buscar com controle" });
    await keyboard.waitFor();
    for (const key of ["A", "V", "E"]) await keyboard.getByRole("button", { name: key, exact: true }).click();
    await this.check("search-keyboard");
    await keyboard.getByRole("button", { name: "Concluir" }).click();
    await page.getByRole("searchbox", { name: "Buscar jogos" }).fill("");
  }

  async downloads() {
    const { page } = this;
    await page.getByRole("button", { name: /^Abrir downloads/ }).click();
    await page.locator('[data-download-row="canceled"]').waitFor();
    await page.getByRole("button", { name: "Opções" }).click();
    await this.check("downloads-detailed");
    await page.getByRole("radio", { name: "Compacta" }).click();
    await page.locator(".download-list.compact").first().waitFor();
    await this.check("downloads-compact");
    await page.getByRole("radio", { name: "Detalhada" }).click();
  }

  async section(tab: string, ready: string) {
    const { page } = this;
    await page.getByRole("button", { name: "Abrir configurações" }).click();
    await page.getByRole("tab", { name: "Geral" }).click();
    await page.getByRole("tab", { name: tab }).click();
    await page.locator("#settings-section").getByText(ready, { exact: true }).first().waitFor();
  }

  async settings() {
    const { page } = this;
    await this.section("Geral", "Atalhos");
    await this.check("settings-general");
    for (const [state, access, ready] of [["required", ACCESS.required, "Conectar"], ["saved", ACCESS.saved, "Remover acesso"]] as const) {
      await setAnswer(page, "access_state", { value: access });
      await this.section("Acesso", ready);
      await this.check(`settings-access-${state}`);
    }
    const updates: [string, FakeScript, string][] = [
      ["available", update("available", { release: RELEASE }), "Baixar atualização"],
      ["downloading", update("downloading", { release: RELEASE, downloadedBytes: 12 * MIB, totalBytes: 40 * MIB }), "Baixando atualização…"],
      ["failed", update("failed", { release: RELEASE, error: { code: "UPDATE_DOWNLOAD_FAILED", message: "O download da atualização falhou." } }),
        "Baixar novamente"],
      ["unconfigured", update("idle", { configured: false }), "Canal de atualização ainda não configurado."],
    ];
    for (const [state, answer, ready] of updates) {
      await setAnswer(page, "update_state", answer);
      await this.section("Atualizações", ready);
      await this.check(`settings-updates-${state}`);
    }
    await setAnswer(page, "update_state", undefined);
  }

  /** The emulators section, then the page-wide notices: runtime error and notice, preparation busy, failed and done. */
  async emulatorsAndNotices() {
    const { page } = this;
    const notices = page.locator(".notices");
    await setAnswer(page, "emulator_profiles", { value: profileEntries() });
    await this.section("Emuladores", "Super Nintendo");
    await page.locator(".profile-list button").filter({ hasText: "Super Nintendo" }).click();
    await page.locator(".profile-console", { hasText: /^Super Nintendo$/ }).waitFor();
    await page.getByText("Importar pacotes já baixados").click();
    await page.getByText("Usar emulador já instalado").click();
    await this.check("settings-emulators");

    await setAnswer(page, "emulator_package_prepare", "hold");
    await page.getByRole("button", { name: "Baixar e preparar" }).click();
    await setAnswer(page, "download_list", { error: { code: "DOWNLOAD_LIST_FAILED", message: "Não foi possível ler a fila de downloads." } });
    await emit(page, { type: "stateChanged", job: { id: "downloading" } });
    await notices.getByRole("button", { name: "Verificar novamente" }).waitFor();
    await notices.getByRole("button", { name: "Cancelar preparação" }).waitFor();
    await page.getByRole("button", { name: "Abrir biblioteca" }).click();
    await this.check("notices-busy");

    await page.evaluate(() => (window as unknown as Scope).__fake.release("emulator_package_prepare",
      { error: { code: "PACKAGE_DOWNLOAD_FAILED", message: "O pacote do emulador não pôde ser baixado." } }));
    await emit(page, { type: "restarted", reason: "A fila de downloads recomeçou depois de um erro interno." });
    await notices.getByRole("button", { name: "Fechar aviso", exact: true }).waitFor();
    await notices.getByRole("button", { name: "Fechar", exact: true }).waitFor();
    await this.check("notices-failed");

    await setAnswer(page, "download_list", undefined);
    await notices.getByRole("button", { name: "Verificar novamente" }).click();
    await notices.getByRole("button", { name: "Fechar", exact: true }).click();
    await setAnswer(page, "emulator_package_prepare", { value: { profileId: "snes", binary: "/opt/snes/emulator", core: null, version: "1",
      coreIdentityVerified: true, memstickDirectory: null, dataDirectory: null } });
    await this.section("Emuladores", "Super Nintendo");
    await page.getByRole("button", { name: "Baixar e preparar" }).click();
    await notices.getByRole("button", { name: "Fechar aviso de preparação" }).waitFor();
    await page.getByRole("button", { name: "Abrir downloads" }).click();
    await page.locator('[data-download-row="canceled"]').waitFor();
    await this.check("notices-done");
  }
}

type Box = { x: number; y: number; width: number; height: number };
const boxOf = async (page: Page, selector: string): Promise<Box> => {
  const box = await page.locator(selector).first().boundingBox();
  assert.ok(box, `${selector} is not shown`);
  return box;
};
const right = (box: Box) => box.x + box.width;
const bottom = (box: Box) => box.y + box.height;

test("places that the check of texts cannot see: headings, the update box, the access summary, the dialog's mark", async () => {
  const shell = { catalog: { games: GAMES }, queue: { jobs: JOBS as unknown as Record<string, unknown>[] } };
  await withPage(server.url, { shell, viewport: { width: 1280, height: 900 } }, async ({ page }) => {
    await page.emulateMedia({ reducedMotion: "reduce" });
    const walk = new Walk(page, "places", 900);
    // The settings heading: its icon beside the title, the tabs right under them.
    await walk.section("Geral", "Atalhos");
    const icon = await boxOf(page, ".settings-view > .library-heading > .icon");
    const title = await boxOf(page, ".settings-view > .library-heading > div");
    const tabs = await boxOf(page, ".settings-view > [role=tablist]");
    assert.ok(title.x >= right(icon) && title.x - right(icon) <= 24, `title ${title.x} px, icon's end ${right(icon)} px`);
    assert.ok(tabs.y - bottom(title) <= 24, `tabs ${tabs.y} px, heading's end ${bottom(title)} px`);

    // Atualizações while downloading: the progress bar and the release notes take the card's width.
    await setAnswer(page, "update_state", update("downloading", { release: RELEASE, downloadedBytes: 12 * MIB, totalBytes: 40 * MIB }));
    await walk.section("Atualizações", "Baixando atualização…");
    const details = await boxOf(page, ".update-details");
    const progress = await boxOf(page, ".update-progress progress");
    const release = await boxOf(page, ".update-release");
    assert.ok(progress.width >= details.width * 0.8, `progress ${progress.width} px in ${details.width} px`);
    assert.ok(release.width >= details.width * 0.8 && release.x - details.x <= 24, `release at ${release.x} px, ${release.width} px wide`);

    // Acesso: the status dot beside its text.
    await walk.section("Acesso", "Conectar");
    const dot = await boxOf(page, ".access-summary .status-dot");
    const status = await boxOf(page, ".access-status");
    assert.ok(status.x >= right(dot) && status.x - right(dot) <= 16, `status ${status.x} px, dot's end ${right(dot)} px`);

    // The game dialog's generated art: the controller mark in the middle of the frame.
    await page.getByRole("button", { name: "Abrir biblioteca" }).click();
    await page.getByRole("button", { name: "Abrir A Fuga do Vale", exact: true }).click();
    const art = await boxOf(page, ".game-dialog-art");
    const mark = await boxOf(page, ".game-dialog-art .cover-mark");
    const centre = (box: Box) => [box.x + box.width / 2, box.y + box.height / 2] as const;
    const [[artX, artY], [markX, markY]] = [centre(art), centre(mark)];
    assert.ok(Math.abs(markX - artX) <= 1 && Math.abs(markY - artY) <= art.height * 0.1, `mark at ${markX},${markY}; art's centre ${artX},${artY}`);
  });
});

test("a three-digit downloads badge keeps clear of the rail's icon and inside the rail", async () => {
  const jobs = Array.from({ length: 123 }, (_, index) => job(`q${index}`, "queued"));
  for (const width of [800, 1280, 1800]) {
    await withPage(server.url, { shell: { queue: { jobs: jobs as unknown as Record<string, unknown>[] } }, viewport: { width, height: 700 } },
      async ({ page }) => {
        await page.locator(".rail-badge", { hasText: "123" }).waitFor();
        const badge = await boxOf(page, ".rail-badge");
        const icon = await boxOf(page, '.rail-button[aria-label^="Abrir downloads"] > .icon');
        const rail = await boxOf(page, ".rail");
        const apart = right(badge) <= icon.x || right(icon) <= badge.x || bottom(badge) <= icon.y || bottom(icon) <= badge.y;
        assert.ok(apart, `${width} px: badge ${JSON.stringify(badge)} over the icon ${JSON.stringify(icon)}`);
        assert.ok(badge.x >= rail.x && right(badge) <= right(rail), `${width} px: badge ${JSON.stringify(badge)} out of the rail ${JSON.stringify(rail)}`);
      });
  }
});

test("a name of 1,024 characters takes one line in a shelf tile and in a list row, as a short one does", async () => {
  const long = "Aventura Épica no Reino das Estrelas Perdidas, ".repeat(22).slice(0, 1024);
  const games: FakeGame[] = [long, "Curto"].map((name, index) => ({ id: `name-${index}`, name, consoleSlug: "snes", installed: true, lastPlayedAt: ago(HOUR) }));
  await withPage(server.url, { shell: { catalog: { games } } }, async ({ page }) => {
    const heights = (selector: string) => page.locator(selector).evaluateAll((names) => names.map((name) => name.getBoundingClientRect().height));
    await page.locator(".shelf-tile").nth(1).waitFor();
    await page.getByRole("radio", { name: "Lista" }).click();
    await page.locator(".game-row").nth(1).waitFor();
    for (const place of [".shelf-tile", ".game-row"]) {
      const [longName, shortName] = await heights(`${place} .game-name`);
      assert.equal(longName, shortName, `${place}: the long name ${longName} px high, the short one ${shortName} px`);
    }
  });
});

// Titles as the catalog spells them: capitals with marks on a cover's first line, and titles longer than a
// card's art holds, which its lines cut (the last one over an installed badge that a long console pushes
// onto a line of its own).
const COVER_TITLES = [
  "Ação Épica", "Árvore_do_Saber%", "Balão do Cuiabá — Edição Especial de Colecionador", "Ébano, Ônix e Ângulo", "Último Ícaro",
  "Ópera dos Ventos Ásperos", "Ângela e o Último Índio do Éden Ártico", LONG_NAME,
];
const COVER_GAMES: FakeGame[] = COVER_TITLES.map((name, index) => ({
  id: `cover-${index}`, name, consoleSlug: name === LONG_NAME ? "gameandwatch" : ["snes", "psx", "gba"][index % 3]!, installed: name === LONG_NAME,
}));

describe("cover titles", { concurrency: 3 }, () => {
  for (const width of [960, 1280, 1800]) {
    for (const scheme of ["dark", "light"] as const) {
      test(`${width} px, ${scheme} theme: marks drawn whole and an ellipsis wherever a title is cut`, async () => {
        await mkdir(shots, { recursive: true });
        let faults: string[] = [];
        await withPage(server.url, { shell: { catalog: { games: COVER_GAMES } }, viewport: { width, height: 900 }, colorScheme: scheme }, async ({ page }) => {
          await page.emulateMedia({ reducedMotion: "reduce" });
          const walk = new Walk(page, `covers-${width}-${scheme}`, 900);
          await page.locator(".game-card").nth(COVER_GAMES.length - 1).waitFor();
          await walk.check("grid");
          await page.getByRole("radio", { name: "Grade compacta" }).click();
          await page.locator(".game-grid.compact").waitFor();
          await walk.check("compact");
          for (const [index, name] of [COVER_TITLES[0]!, COVER_TITLES[2]!, LONG_NAME].entries()) {
            await page.getByRole("button", { name: `Abrir ${name}`, exact: true }).click();
            await page.locator('.game-actions[aria-busy="false"]').waitFor();
            await walk.check(`dialog-${index}`);
            await page.keyboard.press("Escape");
            await page.getByRole("dialog").waitFor({ state: "detached" });
          }
          faults = walk.faults;
        });
        assert.deepEqual(faults, []);
      });
    }
  }
});

// A cover changes under a card that stays: a generated art comes in place of an image that failed (in the
// first row: images further down load when scrolled to), and a card is taken by a game of the next page
// whose title is the same but whose console and badge need another line. Each title is fitted again: whole
// or ending in "…".
test("a cover title is fitted again when the cover changes", async () => {
  const title = "A Lenda das Estrelas Perdidas do Reino Esquecido: Edição Definitiva";
  const games: FakeGame[] = Array.from({ length: 49 }, (_, index) => ({
    id: `edition-${index}`, name: `${title} (${String(index).padStart(2, "0")})`, consoleSlug: index < 48 ? "snes" : "gameandwatch",
    installed: index === 48, coverUrl: index > 0 && index < 4 ? `${server.url}no-cover-${index}.png` : null,
  }));
  let faults: string[] = [];
  await withPage(server.url, { shell: { catalog: { games } }, viewport: { width: 960, height: 900 } }, async ({ page }) => {
    await page.emulateMedia({ reducedMotion: "reduce" });
    const walk = new Walk(page, "covers-changed", 900);
    for (const layout of ["Grade", "Grade compacta"]) {
      await page.getByRole("radio", { name: layout, exact: true }).click();
      await until(page, () => document.querySelectorAll(".results .cover-art.generated").length === 48, null);
      await walk.check(`${layout}, failed images`);
      await page.getByRole("button", { name: "Próxima página" }).click();
      await page.getByText("Página 2 de 2").waitFor();
      await walk.check(`${layout}, a card taken by another game`);
      await page.getByRole("button", { name: "Página anterior" }).click();
      await page.getByText("Página 1 de 2").waitFor();
    }
    faults = walk.faults;
  });
  assert.deepEqual(faults, []);
});

describe("layout of every view and dialog", { concurrency: 3 }, () => {
  for (const width of [800, 1280, 1800]) {
    for (const scheme of ["dark", "light"] as const) {
      test(`${width} px, ${scheme} theme: contrast, overlaps and cuts`, async () => {
        await mkdir(shots, { recursive: true });
        const height = 900;
        const shell = { catalog: { size: 240, games: GAMES }, queue: { jobs: JOBS as unknown as Record<string, unknown>[] } };
        let faults: string[] = [];
        await withPage(server.url, { shell, viewport: { width, height }, colorScheme: scheme, before: [stubGamepad] }, async ({ page }) => {
          await page.emulateMedia({ reducedMotion: "reduce" });
          const walk = new Walk(page, `${width}-${scheme}`, height);
          await walk.library();
          await walk.dialogs();
          await walk.searchKeyboard();
          await walk.downloads();
          await walk.settings();
          await walk.emulatorsAndNotices();
          faults = walk.faults;
        });
        assert.deepEqual(faults, []);
      });
    }
  }
});
