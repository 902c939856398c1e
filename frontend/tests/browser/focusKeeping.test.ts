// Where the focus goes when an action changes the page, by keys alone. For each action of the table the
// control is reached by Tab and pressed by a key. While the action runs (its command held) the pressed control
// keeps the focus, announced as disabled, and a second press sends nothing. Once it settles the focus is on the
// control named for it, in the view named for it, with its ring and in view, and the next "down" moves from
// there: never the page body, whose next direction would start again at the rail's first button.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Locator, Page } from "playwright-core";
import { focusProbe } from "./controllerWalk";
import type { FakeAnswer, FakeGame, FakeScript } from "./fakeBridge";
import { pageServer, until, withPage, type FakeShell, type OpenOptions } from "./harness";
import { CONSOLES, profileEntries, registration, session, updateState } from "./settingsData";
import { openSection } from "./settingsPage";

type Scope = { __fake: FakeShell };

const server = pageServer();

const HOUR = 3_600_000;
const ago = (ms: number) => new Date(Date.now() - ms).toISOString();
const job = (id: string, status: string, extra: Record<string, unknown> = {}) => ({
  id, gameId: `g${id}`, status, downloadedBytes: 10, totalBytes: 100, bytesPerSecond: 0, error: null, name: `Jogo ${id}`,
  consoleSlug: "snes", coverUrl: null, addedAt: ago(HOUR), updatedAt: ago(HOUR), ...extra,
});
const game = (id: string, extra: Partial<FakeGame> = {}): FakeGame => ({ id, name: `Jogo ${id}`, consoleSlug: "snes", ...extra });
const gameState = (extra: Record<string, unknown>) =>
  ({ value: { installed: false, canInstall: !extra.installed, preparation: null, issue: null, history: [], ...extra } });
const NOT_READY = { profileId: "snes", ready: false, issues: [{ code: "EMULATOR_MISSING", message: "Prepare o emulador deste console." }] };
const FAILURE = { error: { code: "FAILED", message: "Não deu certo." } };
const sessions = (list: unknown[]) => ({ value: { jobs: [], concurrency: 2, sessions: list } });

/** Sets a command's answer (none: the fake's own) and answers the one it had. */
const setAnswer = (page: Page, command: string, answer: FakeScript | undefined) =>
  page.evaluate(([name, value]) => {
    const answers = (window as unknown as Scope).__fake.answers;
    const before = answers[name as string];
    if (value === undefined) delete answers[name as string];
    else answers[name as string] = value as FakeScript;
    return before;
  }, [command, answer] as const);
const callCount = (page: Page, command: string) =>
  page.evaluate((name) => (window as unknown as Scope).__fake.calls.filter((call) => call.command === name).length, command);
const isFocused = (control: Locator) => control.evaluate((element) => element === document.activeElement).catch(() => false);
const describeFocus = (page: Page) => page.evaluate(() => {
  const element = document.activeElement;
  return element === document.body ? "the page body" : `${element?.tagName} "${element?.getAttribute("aria-label") ?? element?.textContent?.trim()}"`;
});

/** Presses Tab until the control has the focus. */
async function tabTo(page: Page, control: Locator) {
  for (let step = 0; step < 200; step += 1) {
    if (await isFocused(control)) return;
    await page.keyboard.press("Tab");
  }
  throw new Error(`Tab never reached ${control}; the focus is on ${await describeFocus(page)}`);
}

/** Waits for the focus to rest on the control, then checks it: in its view, ringed, in view, and the start of the next move. */
async function expectFocusOn(page: Page, control: Locator, view: string) {
  for (const deadline = Date.now() + 10_000; !(await isFocused(control));) {
    if (Date.now() > deadline) assert.fail(`the focus is on ${await describeFocus(page)}, not on ${control}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  const stop = await page.evaluate((selector) => {
    const element = document.activeElement as HTMLElement;
    const style = getComputedStyle(element);
    const probe = (window as unknown as { __focusProbe: { cutOf(element: HTMLElement): string | null } }).__focusProbe;
    return {
      inView: element.closest(selector) !== null,
      ring: style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2,
      cut: probe.cutOf(element),
      middle: element.getBoundingClientRect().top + element.getBoundingClientRect().height / 2,
    };
  }, view);
  assert.ok(stop.inView, `the focus is outside ${view}`);
  assert.ok(stop.ring, "the focused control shows no ring");
  assert.equal(stop.cut, null);
  await page.keyboard.press("ArrowDown");
  const next = await page.evaluate((from) => {
    const element = document.activeElement as HTMLElement;
    const box = element.getBoundingClientRect();
    return { body: element === document.body, rail: element.getAttribute("aria-label") === "Abrir biblioteca", below: box.top + box.height / 2 > from };
  }, stop.middle);
  assert.ok(!next.body && !next.rail, `down went to ${await describeFocus(page)}`);
  assert.ok(next.below || (await isFocused(control)), `down went up, to ${await describeFocus(page)}`);
}

interface Action {
  name: string;
  shell: NonNullable<OpenOptions["shell"]>;
  /** Brings the view and the state the action starts from. */
  open: (page: Page) => Promise<unknown>;
  control: (page: Page) => Locator;
  /** The command held while the action runs, its answer when let go, and what changes in the meantime. */
  held?: { command: string; answer?: FakeAnswer; meanwhile?: (page: Page) => Promise<unknown> };
  settled: (page: Page) => Promise<unknown>;
  focus: (page: Page) => Locator;
  view: string;
}

const openDownloads = async (page: Page) => {
  await page.getByRole("button", { name: /^Abrir downloads/ }).click();
  await page.locator("[data-download-row]").first().waitFor();
};
const row = (page: Page, id: string) => page.locator(`[data-download-row="${id}"]`);
const chip = (page: Page, id: string, text: string) => row(page, id).locator(".download-chip", { hasText: text }).waitFor();
const queue = (jobs: Record<string, unknown>[]) => ({ queue: { jobs } });

const emulators = (more: Record<string, FakeScript> = {}, entries = profileEntries({ ps2: { canConfigure: true } })) => ({
  answers: { emulator_profiles: { value: entries }, catalog_consoles: { value: CONSOLES }, ...more },
});
const openProfile = (name: string) => async (page: Page) => {
  await openSection(page, "Emuladores");
  await page.locator(".profile-list button .profile-name", { hasText: new RegExp(`^${name}$`) }).click();
  await page.locator(".profile-console", { hasText: new RegExp(`^${name}$`) }).waitFor();
};
const openGame = (name: string, ready: string) => async (page: Page) => {
  await page.getByRole("button", { name: `Abrir ${name}` }).click();
  await page.getByRole("dialog").getByRole("button", { name: ready, exact: true }).waitFor();
};
const dialogButton = (name: string) => (page: Page) => page.getByRole("dialog").getByRole("button", { name, exact: true });
const button = (name: string) => (page: Page) => page.getByRole("button", { name, exact: true });
const seen = (text: string) => (page: Page) => page.getByText(text, { exact: true }).first().waitFor();

/** An action of the downloads view, over a queue the fake's commands act on. */
const onQueue = (jobs: Record<string, unknown>[], action: Omit<Action, "shell" | "open" | "view">): Action =>
  ({ ...action, shell: queue(jobs), open: openDownloads, view: ".downloads-view" });
const rowButton = (id: string, name: string) => (page: Page) => row(page, id).getByRole("button", { name });
const firstRowIs = (id: string) => (page: Page) =>
  until(page, (first) => document.querySelector("[data-download-row]")?.getAttribute("data-download-row") === first, id);

/** The action with its command failing: the focus stays on the control pressed. */
const failing = (action: Action, name: string): Action => ({
  ...action, name, held: { command: action.held!.command, answer: FAILURE }, settled: seen(FAILURE.error.message), focus: action.control,
});

const UPDATE_CHECK: Action = {
  name: "Verificar atualização",
  shell: {},
  open: (page) => openSection(page, "Atualizações"),
  control: button("Verificar atualização"),
  held: { command: "update_check", answer: { value: updateState("idle") } },
  settled: seen("Você está na versão mais recente."),
  focus: button("Verificar atualização"),
  view: ".update-settings",
};
const PROFILE_CHECK: Action = {
  name: "Verificar novamente (emulators)",
  shell: emulators(),
  open: openProfile("NES"),
  control: button("Verificar novamente"),
  held: { command: "emulator_profiles", answer: { value: profileEntries() } },
  settled: seen("Preparação verificada."),
  focus: button("Verificar novamente"),
  view: ".emulator-settings",
};
const OPEN_CONFIGURATION: Action = {
  name: "Abrir configuração: the same control, now Encerrar configuração",
  shell: emulators({ emulator_configure: { value: session("s2", "ps2", "configuration") } }),
  open: openProfile("PlayStation 2"),
  control: button("Abrir configuração"),
  held: { command: "emulator_configure", meanwhile: (page) => setAnswer(page, "download_list", sessions([session("s2", "ps2", "configuration")])) },
  settled: seen("Configuração aberta no emulador."),
  focus: button("Encerrar configuração"),
  view: ".emulator-settings",
};
const IMPORT_PACKAGES: Action = {
  name: "Importar e preparar",
  shell: emulators({ "plugin:dialog|open": { sequence: [{ value: "/downloads/retroarch.zip" }, { value: "/downloads/fceumm.zip" }] } }),
  open: async (page) => {
    await openProfile("NES")(page);
    await page.getByText("Importar pacotes já baixados").click();
    await page.getByRole("button", { name: "Selecionar pacote RetroArch" }).click();
    await page.getByText("/downloads/retroarch.zip").waitFor();
    await page.getByRole("button", { name: "Selecionar pacote Core fceumm" }).click();
    await page.getByText("/downloads/fceumm.zip").waitFor();
  },
  control: button("Importar e preparar"),
  held: { command: "emulator_package_prepare", answer: { value: registration("nes") } },
  settled: seen("Emulador registrado. Confira os requisitos do console em Configurações."),
  focus: button("Importar e preparar"),
  view: ".emulator-settings",
};

const ACTIONS: Action[] = [
  onQueue([job("a", "downloading"), job("b", "queued")], {
    name: "Pausar in a row: the same control, now Retomar",
    control: rowButton("a", "Pausar download"),
    held: { command: "download_pause" },
    settled: (page) => chip(page, "a", "Pausado"),
    focus: rowButton("a", "Retomar download"),
  }),
  onQueue([job("x", "downloading"), job("a", "paused")], {
    name: "Retomar in a row: the same control, now Pausar",
    control: rowButton("a", "Retomar download"),
    held: { command: "download_resume" },
    settled: (page) => chip(page, "a", "Na fila"),
    focus: rowButton("a", "Pausar download"),
  }),
  onQueue([job("a", "downloading"), job("b", "queued")], {
    name: "Cancelar download: the row, moved to Cancelados",
    control: rowButton("b", "Cancelar download"),
    held: { command: "download_cancel" },
    settled: (page) => chip(page, "b", "Cancelado"),
    focus: rowButton("b", "Baixar de novo"),
  }),
  {
    ...onQueue([job("r", "ready")], {
      name: "Remover da lista on the last job: the emptied view hands the focus to the rail",
      control: rowButton("r", "Remover da lista"),
      held: { command: "download_remove" },
      settled: seen("Sua fila está livre"),
      focus: button("Abrir downloads"),
    }),
    view: ".app-rail",
  },
  onQueue([job("a", "downloading"), job("b", "queued")], {
    name: "Pausar tudo: its other face, Retomar tudo",
    control: button("Pausar tudo"),
    held: { command: "download_pause" },
    settled: seen("Downloads pausados."),
    focus: button("Retomar tudo"),
  }),
  onQueue([job("a", "queued"), job("b", "queued")], {
    name: "Subir na fila: the row's Descer na fila",
    control: rowButton("b", "Subir na fila"),
    held: { command: "download_move" },
    settled: firstRowIs("b"),
    focus: rowButton("b", "Descer na fila"),
  }),
  onQueue([job("a", "queued"), job("b", "queued")], {
    name: "Descer na fila: the row's Subir na fila",
    control: rowButton("a", "Descer na fila"),
    held: { command: "download_move" },
    settled: firstRowIs("b"),
    focus: rowButton("a", "Subir na fila"),
  }),
  onQueue([job("a", "queued"), job("c", "canceled")], {
    name: "Baixar de novo: the row now at the old one's place",
    control: rowButton("c", "Baixar de novo"),
    held: { command: "download_enqueue" },
    settled: (page) => row(page, "new-1").waitFor(),
    focus: rowButton("new-1", "Subir na fila"),
  }),
  onQueue([job("a", "queued"), job("r", "ready")], {
    name: "Limpar concluídos: the control before the group's place",
    control: button("Limpar concluídos"),
    held: { command: "download_clear" },
    settled: seen("1 download saiu da lista."),
    focus: rowButton("a", "Cancelar download"),
  }),
  UPDATE_CHECK,
  failing(UPDATE_CHECK, "Verificar atualização that fails"),
  PROFILE_CHECK,
  failing(PROFILE_CHECK, "Verificar novamente (emulators) that fails"),
  OPEN_CONFIGURATION,
  {
    name: "Encerrar configuração: the same control, Abrir configuração again",
    shell: emulators({ download_list: sessions([session("s2", "ps2", "configuration")]), session_stop: { value: null } }),
    open: openProfile("PlayStation 2"),
    control: button("Encerrar configuração"),
    held: { command: "session_stop", meanwhile: (page) => setAnswer(page, "download_list", sessions([])) },
    settled: seen("Sessão encerrada."),
    focus: button("Abrir configuração"),
    view: ".emulator-settings",
  },
  failing(OPEN_CONFIGURATION, "Abrir configuração that fails"),
  IMPORT_PACKAGES,
  failing(IMPORT_PACKAGES, "Importar e preparar that fails"),
  {
    name: "Preparar emulador: the game's console in Emuladores",
    shell: { catalog: { games: [game("1")] }, ...emulators({ game_state: gameState({ installed: true, preparation: NOT_READY }) }) },
    open: openGame("Jogo 1", "Preparar emulador"),
    control: dialogButton("Preparar emulador"),
    settled: (page) => page.locator(".profile-console", { hasText: /^Super Nintendo$/ }).waitFor(),
    focus: (page) => page.locator(".profile-list button[aria-pressed='true']", { hasText: "Super Nintendo" }),
    view: ".profile-list",
  },
  {
    name: "Baixando · Ver download: the game's row in Downloads",
    shell: { catalog: { games: [game("1")] }, queue: { jobs: [job("x", "queued"), job("a", "downloading", { gameId: "1" })] } },
    open: openGame("Jogo 1", "Baixando · Ver download"),
    control: dialogButton("Baixando · Ver download"),
    settled: (page) => page.locator(".downloads-view").waitFor(),
    focus: (page) => row(page, "a").locator(".download-name"),
    view: ".downloads-view",
  },
  {
    name: "Instalar jogo: the download's button",
    shell: { catalog: { games: [game("1")] }, queue: { jobs: [] } },
    open: openGame("Jogo 1", "Instalar jogo"),
    control: dialogButton("Instalar jogo"),
    held: { command: "download_enqueue" },
    settled: (page) => dialogButton("Na fila · Ver download")(page).waitFor(),
    focus: dialogButton("Na fila · Ver download"),
    view: "[role='dialog']",
  },
  {
    name: "Desinstalar jogo: Instalar jogo",
    shell: { catalog: { games: [game("1", { installed: true })] }, queue: { jobs: [] } },
    open: async (page) => {
      await openGame("Jogo 1", "Preparar emulador")(page);
      await page.getByRole("button", { name: "Desinstalar", exact: true }).click();
      await page.getByRole("dialog", { name: "Desinstalar este jogo?" }).waitFor();
    },
    control: button("Desinstalar jogo"),
    held: {
      command: "game_uninstall",
      answer: { value: null },
      meanwhile: (page) => page.evaluate(() => void ((window as unknown as Scope).__fake.games[0]!.installed = false)),
    },
    settled: (page) => dialogButton("Instalar jogo")(page).waitFor(),
    focus: dialogButton("Instalar jogo"),
    view: "[role='dialog']",
  },
  {
    name: "the card's favourite star",
    shell: { catalog: { games: [game("1"), game("2")] } },
    open: (page) => page.getByRole("button", { name: "Abrir Jogo 2" }).waitFor(),
    control: button("Adicionar Jogo 2 aos favoritos"),
    held: { command: "favorite_set" },
    settled: (page) => button("Remover Jogo 2 dos favoritos")(page).waitFor(),
    focus: button("Remover Jogo 2 dos favoritos"),
    view: ".results",
  },
  {
    name: "the dialog's favourite button",
    shell: { catalog: { games: [game("1")] } },
    open: openGame("Jogo 1", "Instalar jogo"),
    control: dialogButton("Adicionar aos favoritos"),
    held: { command: "favorite_set" },
    settled: (page) => dialogButton("Remover dos favoritos")(page).waitFor(),
    focus: dialogButton("Remover dos favoritos"),
    view: "[role='dialog']",
  },
  {
    name: "the theme choice",
    shell: {},
    open: (page) => openSection(page, "Geral"),
    control: (page) => page.getByRole("radio", { name: "Claro" }),
    settled: (page) => until(page, () => document.documentElement.getAttribute("data-theme") === "light", null),
    focus: (page) => page.getByRole("radio", { name: "Claro" }),
    view: ".general-settings",
  },
  {
    name: "the concurrency choice",
    shell: queue([job("a", "queued")]),
    open: (page) => openSection(page, "Geral"),
    control: (page) => page.getByRole("radio", { name: "3 downloads" }),
    held: { command: "download_concurrency_set" },
    settled: seen("Preferência salva."),
    focus: (page) => page.getByRole("radio", { name: "3 downloads" }),
    view: ".general-settings",
  },
];

describe("the focus after each action, by keys alone", { concurrency: 4 }, () => {
  for (const action of ACTIONS) {
    test(action.name, async () => {
      await withPage(server.url, { shell: action.shell, before: [focusProbe] }, async ({ page }) => {
        await page.emulateMedia({ reducedMotion: "reduce" });
        await action.open(page);
        const control = action.control(page);
        await control.waitFor();
        await tabTo(page, control);
        // The pressed element itself: its label may change while it runs ("Instalar jogo" reads "Adicionando à fila…").
        const pressed = (await control.elementHandle())!;
        const held = action.held;
        const before = held && (await setAnswer(page, held.command, "hold"));
        const sent = held && (await callCount(page, held.command));
        await page.keyboard.press("Enter");
        if (held) {
          await until(page, (name) => (window as unknown as Scope).__fake.heldCount(name) === 1, held.command);
          assert.ok(await pressed.evaluate((element) => element === document.activeElement), `while it runs the focus is on ${await describeFocus(page)}`);
          assert.equal(await pressed.getAttribute("aria-disabled"), "true");
          await page.keyboard.press("Enter");
          assert.equal(await callCount(page, held.command), sent! + 1, "a second press while it runs sent the command again");
          await held.meanwhile?.(page);
          await setAnswer(page, held.command, before);
          await page.evaluate(([name, answer]) => (window as unknown as Scope).__fake.release(name as string, answer as FakeAnswer | undefined),
            [held.command, held.answer] as const);
        }
        await action.settled(page);
        await expectFocusOn(page, action.focus(page), action.view);
      });
    });
  }
});

describe("a focus the page hands on", () => {
  test("Pausar twice resumes the job: the second press is on Retomar, not on Baixar primeiro", async () => {
    await withPage(server.url, { shell: queue([job("x", "queued"), job("a", "downloading")]) }, async ({ page }) => {
      await openDownloads(page);
      await tabTo(page, row(page, "a").getByRole("button", { name: "Pausar download" }));
      await page.keyboard.press("Enter");
      await chip(page, "a", "Pausado");
      await page.keyboard.press("Enter");
      await chip(page, "a", "Na fila");
      assert.equal(await callCount(page, "download_prioritize"), 0);
      assert.ok(await isFocused(row(page, "a").getByRole("button", { name: "Pausar download" })));
    });
  });

  test("a key pressed before the opened view's target shows is the user's: the focus stays where it took it", async () => {
    const shell = { catalog: { games: [game("1")] }, ...emulators({ game_state: gameState({ installed: true, preparation: NOT_READY }) }) };
    await withPage(server.url, { shell }, async ({ page }) => {
      await openGame("Jogo 1", "Preparar emulador")(page);
      await setAnswer(page, "emulator_profiles", "hold");
      await tabTo(page, dialogButton("Preparar emulador")(page));
      await page.keyboard.press("Enter");
      await until(page, () => (window as unknown as Scope).__fake.heldCount("emulator_profiles") === 1, null);
      // Meanwhile the focus waits on the active rail button; the user moves on from there.
      await until(page, () => document.activeElement?.getAttribute("aria-label") === "Abrir configurações", null);
      await page.keyboard.press("ArrowUp");
      const moved = await describeFocus(page);
      await page.evaluate((entries) => (window as unknown as Scope).__fake.release("emulator_profiles", { value: entries }), profileEntries());
      await page.locator(".profile-list [aria-pressed='true']").waitFor();
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
      assert.equal(await describeFocus(page), moved);
    });
  });
});
