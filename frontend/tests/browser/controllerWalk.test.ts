// The page by the controller alone: in every view and dialog, the four directions reach every visible
// focusable control from the first one, and every move leaves the focused control in view with its ring; in
// every dialog Tab and Shift+Tab also go round all its controls, each shown with its ring and in view; under a
// tab strip, down from its tab enters its panel and up from the panel's topmost control comes back to the tab
// (tests/browser/controllerWalk.ts). Each walk runs at the window's minimum size and at a common one.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Page } from "playwright-core";
import { focusProbe, walkDirections, walkTabs } from "./controllerWalk";
import type { FakeGame, FakeScript } from "./fakeBridge";
import { frameDriver, press, stubGamepad } from "./gamepad";
import { pageServer, withPage, type FakeShell, type OpenOptions } from "./harness";
import { ACCESS, CONSOLES, profileEntries, RELEASE, updateState } from "./settingsData";
import { openSection } from "./settingsPage";

type Scope = { __fake: FakeShell };

const server = pageServer();

const HOUR = 3_600_000;
const ago = (ms: number) => new Date(Date.now() - ms).toISOString();
// A long name (the catalog takes names of up to 1,024 characters) makes the game dialog taller than the
// window at its minimum size.
const LONG_NAME = ["A Lenda das Estrelas Perdidas do Reino Esquecido", "a Travessia dos Sete Mares", "o Retorno do Guardião da Torre de Cristal",
  "a Batalha Final nas Montanhas de Gelo", "o Segredo da Cidade Submersa", "o Despertar do Dragão Ancestral", "a Última Canção do Bardo Errante",
  "a Rebelião dos Autômatos de Bronze", "o Labirinto das Mil Portas", "a Coroa Partida do Imperador Solar",
  "Edição Definitiva de Colecionador com Todos os Capítulos Extras (Brasil) [!]"].join(", ");
const GAMES: FakeGame[] = [
  { id: "long", name: LONG_NAME, consoleSlug: "psx", installed: true, reportedSizeBytes: 900 * 1024 * 1024 },
  { id: "played", name: "A Corrida Noturna", consoleSlug: "n64", installed: true, lastPlayedAt: ago(2 * HOUR) },
  { id: "ready", name: "A Ilha Perdida", consoleSlug: "gba", installed: true, lastPlayedAt: ago(26 * HOUR), favorite: true },
  ...Array.from({ length: 16 }, (_, index): FakeGame => ({
    id: `g${index}`, name: `Jogo ${index}`, consoleSlug: ["snes", "nes", "n64", "psx"][index % 4]!, favorite: index % 3 === 0,
    installed: index % 5 === 1, reportedSizeBytes: (index + 1) * 50 * 1024 * 1024,
  })),
];
const job = (id: string, status: string, extra: Record<string, unknown> = {}) => ({
  id, gameId: `g${id}`, status, downloadedBytes: 10, totalBytes: 100, bytesPerSecond: 0, error: null, name: `Jogo ${id}`,
  consoleSlug: "snes", coverUrl: null, addedAt: ago(HOUR), updatedAt: ago(HOUR), ...extra,
});
const JOBS = [
  job("1", "downloading"), job("2", "queued"), job("3", "paused"),
  job("4", "error", { error: { code: "DOWNLOAD_FAILED", message: "A conexão caiu antes do fim do download." } }),
  job("5", "ready"), job("6", "canceled"),
];

const setAnswer = (page: Page, command: string, answer: FakeScript) =>
  page.evaluate(([name, value]) => { (window as unknown as Scope).__fake.answers[name as string] = value as FakeScript; }, [command, answer] as const);

/** Walks the page's current state and keeps what it found under the state's name. */
class Walks {
  readonly faults: string[] = [];
  constructor(readonly page: Page) {}

  /** A view is walked from its first control, a dialog from where it put the focus, and then by Tab. */
  async walk(state: string) {
    const inDialog = await this.page.getByRole("dialog").count();
    if (!inDialog) await this.page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    const report = await this.page.evaluate(walkDirections);
    for (const control of report.unreached) this.faults.push(`${state}: from ${report.start} no direction reaches ${control}`);
    for (const move of [...report.hidden, ...report.panels]) this.faults.push(`${state}: ${move}`);
    if (inDialog) for (const fault of await walkTabs(this.page)) this.faults.push(`${state}: ${fault}`);
  }

  async library() {
    const { page } = this;
    await page.getByRole("button", { name: "Abrir biblioteca" }).click();
    await page.getByRole("heading", { name: "Continuar jogando" }).waitFor();
    await page.getByRole("button", { name: "Filtros" }).click();
    await this.walk("library grid");
    await page.getByRole("radio", { name: "Grade compacta" }).click();
    await page.locator(".game-grid.compact").waitFor();
    await this.walk("library compact grid");
    await page.getByRole("radio", { name: "Lista" }).click();
    await page.locator(".game-row").first().waitFor();
    await this.walk("library list");
    await page.getByRole("radio", { name: "Grade", exact: true }).click();
    await page.getByRole("searchbox", { name: "Buscar jogos" }).fill("jogo");
    await page.getByRole("radio", { name: "Até 100 MB" }).click();
    await page.getByRole("button", { name: "Limpar filtros" }).waitFor();
    await this.walk("library with a search and a filter");
    await page.getByRole("button", { name: "Limpar filtros" }).click();
  }

  async dialogs() {
    const { page } = this;
    await page.getByRole("button", { name: `Abrir ${LONG_NAME}` }).click();
    await page.getByRole("button", { name: "Desinstalar", exact: true }).waitFor();
    await this.walk("game dialog of an installed game with a long name");
    await page.getByRole("button", { name: "Desinstalar", exact: true }).click();
    await page.getByRole("dialog", { name: "Desinstalar este jogo?" }).waitFor();
    await this.walk("uninstall confirmation");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Abrir Jogo 0" }).click();
    await page.getByRole("button", { name: "Instalar jogo" }).waitFor();
    await this.walk("game dialog of a game to install");
    await page.keyboard.press("Escape");
    await page.getByRole("searchbox", { name: "Buscar jogos" }).focus();
    await press(page, 0); // The controller's accept on the search field opens the on-screen keyboard.
    await page.getByRole("dialog", { name: "Buscar com controle" }).waitFor();
    await this.walk("search keyboard");
    await page.keyboard.press("Escape");
  }

  async downloads() {
    const { page } = this;
    await page.getByRole("button", { name: /^Abrir downloads/ }).click();
    await page.locator('[data-download-row="6"]').waitFor();
    await page.getByRole("button", { name: "Opções" }).click();
    await this.walk("downloads with the options");
  }

  async settings() {
    const { page } = this;
    await openSection(page, "Geral");
    await this.walk("settings, general");
    await setAnswer(page, "access_state", { value: ACCESS.required });
    await openSection(page, "Acesso");
    await page.getByRole("button", { name: "Conectar" }).waitFor();
    await this.walk("settings, access");
    await setAnswer(page, "update_state", { value: updateState("available", { release: RELEASE }) });
    await openSection(page, "Atualizações");
    await page.getByRole("button", { name: "Baixar atualização" }).waitFor();
    await this.walk("settings, updates");
    await openSection(page, "Emuladores");
    await page.locator(".profile-form").waitFor();
    await this.walk("settings, emulators");
    await page.getByText("Importar pacotes já baixados").click();
    await page.getByText("Usar emulador já instalado").click();
    await this.walk("settings, emulators with their folded parts open");
  }
}

describe("the controller alone, and Tab in dialogs", { concurrency: 2 }, () => {
  for (const viewport of [{ width: 960, height: 640 }, { width: 1280, height: 800 }]) {
    test(`at ${viewport.width}×${viewport.height} reaches every control of every view and dialog, each in view`, async () => {
      const options: OpenOptions = {
        viewport,
        before: [stubGamepad, frameDriver, focusProbe],
        shell: {
          catalog: { games: GAMES },
          queue: { jobs: JOBS },
          answers: { emulator_profiles: { value: profileEntries() }, catalog_consoles: { value: CONSOLES } },
        },
      };
      let faults: string[] = [];
      await withPage(server.url, options, async ({ page }) => {
        await page.emulateMedia({ reducedMotion: "reduce" });
        const walks = new Walks(page);
        await walks.library();
        await walks.dialogs();
        await walks.downloads();
        await walks.settings();
        faults = walks.faults;
      });
      assert.ok(faults.length === 0, faults.join("\n"));
    });
  }
});
