import assert from "node:assert/strict";
import { describe, test } from "node:test";
import type { Page } from "playwright-core";
import type { FakeGame } from "./fakeBridge";
import { press, stubGamepad } from "./gamepad";
import { openSection } from "./settingsPage";
import { CONSOLES, profileEntries } from "./settingsData";
import { pageServer, until, withPage as withPageAt, type FakeShell, type OpenOptions, type Session } from "./harness";

type Scope = { __fake: FakeShell };

const server = pageServer();

const A = 0, B = 1, UP = 12, DOWN = 13, LEFT = 14, RIGHT = 15;

const games: FakeGame[] = ["1", "2", "3", "4", "5", "6", "7"].map((id) => ({ id, name: `Jogo ${id}`, consoleSlug: "snes" }));
const withPage = (options: OpenOptions, body: (session: Session) => Promise<void>) =>
  withPageAt(server.url, { before: [stubGamepad], ...options, shell: { catalog: { games }, ...options.shell } }, body);
const focusedName = (page: Page) => page.evaluate(() => {
  const element = document.activeElement as HTMLElement | null;
  return element?.getAttribute("aria-label") ?? element?.textContent?.trim() ?? null;
});
const ready = (page: Page) => page.getByRole("button", { name: "Abrir Jogo 7" }).waitFor();

describe("keyboard navigation", () => {
  test("arrows walk the grid, / finds, Escape leaves fullscreen outside a dialog and closes one inside", async () => {
    await withPage({ shell: { answers: { "plugin:window|is_fullscreen": { value: true } } } }, async ({ page, calls }) => {
      await ready(page);
      await page.getByRole("button", { name: "Abrir Jogo 1" }).focus();
      await page.keyboard.press("ArrowRight");
      assert.equal(await focusedName(page), "Abrir Jogo 2");
      await page.keyboard.press("ArrowDown");
      assert.equal(await page.evaluate(() => document.activeElement?.closest(".game-card")?.querySelector(".game-name")?.textContent), "Jogo 7");
      assert.equal(await page.evaluate(() => document.body.dataset.inputMode), "keyboard");
      await page.keyboard.press("/");
      assert.equal(await focusedName(page), "Buscar jogos");
      await page.keyboard.type("1");
      assert.equal(await page.getByRole("searchbox", { name: "Buscar jogos" }).inputValue(), "1");
      assert.equal(await focusedName(page), "Buscar jogos");

      await page.getByRole("button", { name: "Abrir Jogo 1" }).click();
      await page.getByRole("dialog").waitFor();
      await page.keyboard.press("/");
      assert.equal(await page.getByRole("dialog").count(), 1);
      await page.keyboard.press("Escape");
      await page.getByRole("dialog").waitFor({ state: "detached" });
      const windowCalls = () => calls().then((list) => list.filter((call) => call.command === "plugin:window|set_fullscreen"));
      assert.deepEqual(await windowCalls(), []);
      await page.keyboard.press("Escape");
      await until(page, () => (window as unknown as Scope).__fake.calls.some((call) => call.command === "plugin:window|set_fullscreen"), null);
      assert.deepEqual((await windowCalls()).map((call) => call.args), [{ value: false }]);
    });
  });

  test("accept rebound to x: Enter still activates and x clicks too", async () => {
    const bindings = { keyboard: { accept: "x", find: "/" }, gamepad: { accept: 0, back: 1, find: null, fullscreen: null } };
    await withPage({ storage: { "launcher.bindings": JSON.stringify(bindings) } }, async ({ page }) => {
      await ready(page);
      await page.getByRole("button", { name: "Abrir Jogo 1" }).focus();
      await page.keyboard.press("x");
      await page.getByRole("dialog").waitFor();
      await page.keyboard.press("Escape");
      await page.getByRole("dialog").waitFor({ state: "detached" });
      await page.keyboard.press("Enter");
      await page.getByRole("dialog").waitFor();
    });
  });

  test("equal scores go to the earlier element; the first direction in a dialog focuses its first candidate", async () => {
    await withPage({}, async ({ page }) => {
      await ready(page);
      await page.evaluate(() => {
        const layer = document.createElement("div");
        layer.setAttribute("role", "dialog");
        layer.setAttribute("data-state", "open");
        const style = "position:fixed;top:TOPpx;left:LEFTpx;width:40px;height:30px;padding:0;white-space:nowrap";
        const button = (name: string, left: number, top: number) =>
          `<button style="${style.replace("LEFT", String(left)).replace("TOP", String(top))}">${name}</button>`;
        // The two lower buttons lie 60 px to either side of the start's centre: the same score.
        layer.innerHTML = button("start", 100, 100) + button("left", 20, 200) + button("right", 180, 200);
        document.body.append(layer);
        (document.activeElement as HTMLElement | null)?.blur();
      });
      await page.keyboard.press("ArrowDown");
      assert.equal(await focusedName(page), "start");
      await page.keyboard.press("ArrowDown");
      assert.equal(await focusedName(page), "left");
    });
  });
  test("a long list of rows: reading only the rows near the view moves the focus as reading every row would", async () => {
    const statuses = ["queued", "downloading", "paused", "error", "ready", "canceled", "queued", "verifying"];
    const jobs = Array.from({ length: 120 }, (_, index) => ({
      id: `j${index}`, gameId: `g${index}`, status: statuses[index % statuses.length], downloadedBytes: 10, totalBytes: 100,
      bytesPerSecond: 0, error: index % 8 === 3 ? { code: "IO_ERROR", message: "Falha de rede." } : null, name: `Jogo ${index}`,
      consoleSlug: "snes", coverUrl: null, addedAt: "2026-03-01T10:00:00Z", updatedAt: `2026-03-01T10:${String(index % 60).padStart(2, "0")}:00Z`,
    }));
    await withPage({ shell: { queue: { jobs } } }, async ({ page }) => {
      await page.getByRole("button", { name: /^Abrir downloads/ }).click();
      await page.locator('[data-download-row="j119"]').waitFor();
      // From every candidate in view around the list's middle, each direction: the winner, as an index among the page's buttons.
      const moves = () => page.evaluate(() => {
        const anchor = document.querySelector('[data-download-row="j60"]')!;
        anchor.scrollIntoView({ block: "center" });
        const buttons = Array.from(document.querySelectorAll<HTMLElement>("button"));
        const starts = buttons.filter((button) => {
          const box = button.getBoundingClientRect();
          return button.closest("[data-download-row]") && !(button as HTMLButtonElement).disabled && box.top >= 0 && box.bottom <= innerHeight;
        });
        const winners: number[] = [];
        for (const start of starts) {
          for (const key of ["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight"]) {
            anchor.scrollIntoView({ block: "center" });
            start.focus({ preventScroll: true });
            start.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
            winners.push(buttons.indexOf(document.activeElement as HTMLElement));
          }
        }
        return winners;
      });
      const pruned = await moves();
      await page.evaluate(() => document.querySelectorAll("[data-nav-rows]").forEach((list) => list.removeAttribute("data-nav-rows")));
      const full = await moves();
      assert.ok(pruned.length >= 40, `${pruned.length} moves`);
      assert.deepEqual(pruned, full);
    });
  });
});

describe("controller navigation", () => {
  test("a data-nav hint sends the move to the named container first", async () => {
    await withPage({}, async ({ page }) => {
      await ready(page);
      await page.evaluate(() => {
        const layer = document.createElement("div");
        layer.setAttribute("role", "dialog");
        layer.setAttribute("data-state", "open");
        const at = (name: string, left: number, top: number) =>
          `<button style="position:fixed;left:${left}px;top:${top}px;width:60px;height:30px;padding:0">${name}</button>`;
        layer.innerHTML = `<div data-nav-right="#nav-form">${at("item", 20, 100)}</div>${at("beside", 120, 100)}`
          + `<div id="nav-form">${at("field", 400, 300)}</div>`;
        document.body.append(layer);
        layer.querySelector("button")!.focus();
      });
      await press(page, RIGHT);
      assert.equal(await focusedName(page), "field");
    });
  });

  test("the emulators section: right goes from the profile list into the form, left back to the chosen profile", async () => {
    await withPage({ shell: { answers: { emulator_profiles: { value: profileEntries() }, catalog_consoles: { value: CONSOLES } } } }, async ({ page }) => {
      await openSection(page, "Emuladores");
      const chosen = page.locator('.profile-list [aria-pressed="true"]');
      await chosen.focus();
      await press(page, RIGHT);
      assert.ok(await page.evaluate(() => Boolean(document.activeElement?.closest(".profile-form"))));
      // Left stays inside the form while it has something to the left, then leaves for the chosen profile.
      const inForm = () => page.evaluate(() => Boolean(document.activeElement?.closest(".profile-form")));
      for (let step = 0; step < 6 && (await inForm()); step += 1) await press(page, LEFT);
      assert.ok(await chosen.evaluate((button) => button === document.activeElement));
    });
  });

  test("walks to the downloads view and pauses a job with the pad alone", async () => {
    const job = {
      id: "j1", gameId: "1", status: "downloading", downloadedBytes: 10, totalBytes: 100, bytesPerSecond: 0, error: null, name: "Jogo 1",
      consoleSlug: "snes", coverUrl: null, addedAt: "2026-03-01T10:00:00Z", updatedAt: "2026-03-01T10:00:00Z",
    };
    await withPage({ shell: { queue: { jobs: [job] } } }, async ({ page }) => {
      await ready(page);
      await page.getByRole("button", { name: "Abrir favoritos" }).focus();
      await press(page, DOWN);
      await press(page, DOWN);
      assert.equal(await focusedName(page), "Abrir downloads, 1 em andamento");
      await press(page, A);
      await page.getByRole("button", { name: "Pausar download" }).waitFor();
      for (let step = 0; step < 12 && (await focusedName(page)) !== "Pausar download"; step += 1) {
        await press(page, (await focusedName(page))?.startsWith("Abrir") ? RIGHT : DOWN);
      }
      assert.equal(await focusedName(page), "Pausar download");
      await press(page, A);
      await page.getByRole("button", { name: "Retomar download" }).waitFor();
    });
  });

  test("walks the library, opens a game, closes it with B, and B outside a dialog leaves fullscreen", async () => {
    await withPage({ shell: { answers: { "plugin:window|is_fullscreen": { value: true } } } }, async ({ page, calls }) => {
      await ready(page);
      await page.getByRole("button", { name: "Abrir Jogo 1" }).focus();
      await press(page, RIGHT);
      assert.equal(await focusedName(page), "Abrir Jogo 2");
      assert.equal(await page.evaluate(() => document.body.dataset.inputMode), "gamepad");
      await press(page, A);
      await page.getByRole("dialog").waitFor();
      await press(page, DOWN);
      assert.ok(await page.evaluate(() => document.querySelector('[role="dialog"]')!.contains(document.activeElement)));
      await press(page, B);
      await page.getByRole("dialog").waitFor({ state: "detached" });
      assert.equal(await focusedName(page), "Abrir Jogo 2");
      await press(page, B);
      await until(page, () => (window as unknown as Scope).__fake.calls.some((call) => call.command === "plugin:window|set_fullscreen"), null);
      assert.deepEqual((await calls()).filter((call) => call.command === "plugin:window|set_fullscreen").map((call) => call.args), [{ value: false }]);
    });
  });

  test("accept on the search field opens the search keyboard, focused on its first key, which types through the query", async () => {
    await withPage({}, async ({ page }) => {
      await ready(page);
      await page.getByRole("searchbox", { name: "Buscar jogos" }).focus();
      await press(page, A);
      const keyboard = page.getByRole("dialog", { name: "Buscar com controle" });
      await keyboard.waitFor();
      // The read-only "Texto da busca" takes no focus: the first key does, and Tab cycles over the keys alone.
      assert.equal(await focusedName(page), "1");
      await press(page, UP);
      assert.equal(await focusedName(page), "1");
      await page.keyboard.press("Shift+Tab");
      assert.equal(await focusedName(page), "Concluir");
      await page.keyboard.press("Tab");
      assert.equal(await focusedName(page), "1");
      await keyboard.getByRole("button", { name: "J", exact: true }).click();
      await keyboard.getByRole("button", { name: "Espaço" }).click();
      await keyboard.getByRole("button", { name: "7" }).click();
      assert.equal(await keyboard.getByRole("textbox", { name: "Texto da busca" }).inputValue(), "j 7");
      await page.getByRole("button", { name: "Remover filtro Busca: “j 7”" }).waitFor({ state: "attached" });
      await press(page, B);
      await keyboard.waitFor({ state: "detached" });
      assert.equal(await focusedName(page), "Buscar jogos");
    });
  });

  test("an open Select moves its highlight on down instead of the focus", async () => {
    await withPage({}, async ({ page }) => {
      await ready(page);
      const sort = page.getByRole("combobox", { name: "Ordenar jogos" });
      await sort.click();
      await press(page, DOWN);
      assert.equal(await sort.getAttribute("aria-activedescendant"), await page.getByRole("option").nth(1).getAttribute("id"));
      assert.equal(await focusedName(page), "Ordenar jogos");
    });
  });
});

describe("tabs by keyboard and controller alone", () => {
  const job = (id: string, status: string) => ({
    id, gameId: id, status, downloadedBytes: 10, totalBytes: 100, bytesPerSecond: 0, error: null, name: `Jogo ${id}`,
    consoleSlug: "snes", coverUrl: null, addedAt: "2026-03-01T10:00:00Z", updatedAt: "2026-03-01T10:00:00Z",
  });
  const options: OpenOptions = {
    shell: {
      queue: { jobs: [job("1", "queued"), job("2", "ready"), job("3", "canceled")] },
      answers: { emulator_profiles: { value: profileEntries() }, catalog_consoles: { value: CONSOLES } },
    },
  };
  // Each section or filter, with what its panel shows once chosen.
  const sections = [
    ["Geral", "general", "Aparência"], ["Acesso", "access", "Acesso ao catálogo"],
    ["Atualizações", "updates", "Atualizações"], ["Emuladores", "emulators", "Emuladores"],
  ] as const;
  const filters = [
    ["Todos", "all", ["Em andamento 1", "Concluídos 1", "Cancelados 1"]], ["Em andamento", "active", ["Em andamento 1"]],
    ["Concluídos", "ready", ["Concluídos 1"]], ["Cancelados", "canceled", ["Cancelados 1"]],
  ] as const;

  const focusedTab = (page: Page) => page.evaluate(() => {
    const element = document.activeElement as HTMLElement | null;
    if (element?.getAttribute("role") !== "tab") return null;
    const ring = getComputedStyle(element);
    return { name: element.querySelector("span")!.textContent, ring: ring.outlineStyle !== "none" && parseFloat(ring.outlineWidth) >= 2 };
  });
  async function expectFocusedTab(page: Page, name: string) {
    assert.deepEqual(await focusedTab(page), { name, ring: true });
  }
  async function expectSection(page: Page, id: string, heading: string) {
    const panel = page.locator(`#settings-section[aria-labelledby="settings-tab-${id}"]`);
    await panel.getByRole("heading", { name: heading, exact: true }).waitFor();
  }
  /** Waits for the filter's panel with its groups (the list may still be loading when the view shows). */
  async function expectFilter(page: Page, id: string, groups: readonly string[]) {
    const headings = page.locator(`#downloads-groups[aria-labelledby="downloads-filter-${id}"] h2`);
    await headings.nth(groups.length - 1).waitFor();
    assert.deepEqual(await headings.allTextContents(), groups);
  }
  /** Moves with one input until the focused element answers to the name, in at most 12 moves. */
  async function moveTo(page: Page, name: string | RegExp, move: () => Promise<void>) {
    const matches = (text: string | null) => (typeof name === "string" ? text === name : name.test(text ?? ""));
    for (let step = 0; step < 12 && !matches(await focusedName(page)); step += 1) await move();
    assert.ok(matches(await focusedName(page)), `focus on ${await focusedName(page)}, not ${name}`);
  }

  test("the keyboard reaches and opens every settings section and every downloads filter", async () => {
    await withPage(options, async ({ page }) => {
      await ready(page);
      await moveTo(page, "Abrir configurações", () => page.keyboard.press("Tab"));
      await page.keyboard.press("Enter");
      await expectSection(page, "general", "Aparência");
      await moveTo(page, /^Geral$/, () => page.keyboard.press("Tab"));
      for (const [index, [name, id, heading]] of sections.entries()) {
        if (index === 0) continue;
        await page.keyboard.press("ArrowRight");
        await expectFocusedTab(page, name);
        await page.keyboard.press(index % 2 ? "Enter" : "Space");
        await expectSection(page, id, heading);
      }
      await page.keyboard.press("Home");
      await expectFocusedTab(page, "Geral");
      await page.keyboard.press("Enter");
      await expectSection(page, "general", "Aparência");
      await page.keyboard.press("End");
      await expectFocusedTab(page, "Emuladores");
      await page.keyboard.press("ArrowLeft");
      await expectFocusedTab(page, "Atualizações");
      await expectSection(page, "general", "Aparência");

      await moveTo(page, /^Abrir downloads/, () => page.keyboard.press("Shift+Tab"));
      await page.keyboard.press("Enter");
      await expectFilter(page, "all", filters[0][2]);
      await moveTo(page, /^Todos/, () => page.keyboard.press("Tab"));
      for (const [name, id, groups] of filters.slice(1)) {
        await page.keyboard.press("ArrowRight");
        await expectFocusedTab(page, name);
        await page.keyboard.press("Enter");
        await expectFilter(page, id, groups);
      }
      await page.keyboard.press("Home");
      await expectFocusedTab(page, "Todos");
      await page.keyboard.press("Space");
      await expectFilter(page, "all", filters[0][2]);
    });
  });

  test("the controller reaches and opens every settings section and every downloads filter", async () => {
    await withPage(options, async ({ page }) => {
      await ready(page);
      await moveTo(page, "Abrir configurações", () => press(page, DOWN));
      await press(page, A);
      await expectSection(page, "general", "Aparência");
      await moveTo(page, /^Geral$/, () => press(page, RIGHT));
      for (const [name, id, heading] of sections.slice(1)) {
        await press(page, RIGHT);
        await expectFocusedTab(page, name);
        await press(page, A);
        await expectSection(page, id, heading);
      }
      for (const [name] of sections.slice(0, -1).reverse()) {
        await press(page, LEFT);
        await expectFocusedTab(page, name);
      }
      await press(page, A);
      await expectSection(page, "general", "Aparência");

      await moveTo(page, "Abrir configurações", () => press(page, LEFT));
      await moveTo(page, /^Abrir downloads/, () => press(page, UP));
      await press(page, A);
      await expectFilter(page, "all", filters[0][2]);
      await moveTo(page, "Pausar tudo", () => press(page, RIGHT));
      await moveTo(page, /^Todos/, () => press(page, DOWN));
      for (const [name, id, groups] of filters.slice(1)) {
        await press(page, RIGHT);
        await expectFocusedTab(page, name);
        await press(page, A);
        await expectFilter(page, id, groups);
      }
    });
  });
});

describe("shortcut settings", () => {
  const openShortcuts = async (page: Page) => {
    await page.getByRole("button", { name: "Abrir configurações" }).click();
    await page.getByRole("heading", { name: "Atalhos" }).waitFor();
  };
  const keyCases: [string, string, string, boolean][] = [
    ["Mover para cima no teclado: ↑. Trocar", "/", "Mover para cima: /. Buscar jogos passou para ↑.", false],
    ["Buscar jogos no teclado: /. Trocar", "Enter", "Enter fica reservado para Escolher.", true],
    ["Buscar jogos no teclado: /. Trocar", " ", "Espaço não pode ser atalho.", true],
    ["Voltar ou fechar no teclado: Esc. Trocar", "Escape", "Voltar ou fechar: Esc.", false],
    ["Buscar jogos no teclado: /. Trocar", "Control+k", "Use uma tecla sem Cmd, Ctrl ou Alt.", true],
  ];
  for (const [button, key, text, error] of keyCases) {
    test(`key capture: ${key} → ${text}`, async () => {
      await withPage({}, async ({ page }) => {
        await openShortcuts(page);
        await page.getByRole("button", { name: button }).click();
        await page.getByText("Aperte a nova tecla para", { exact: false }).waitFor();
        await page.keyboard.press(key === " " ? "Space" : key);
        await page.getByRole(error ? "alert" : "status").getByText(text, { exact: true }).waitFor();
        if (!error) assert.equal(await focusedName(page), (await page.evaluate(() => document.activeElement?.getAttribute("aria-label")))!);
      });
    });
  }

  test("accept to x while find holds x is refused", async () => {
    const bindings = { keyboard: { find: "x" } };
    await withPage({ storage: { "launcher.bindings": JSON.stringify(bindings) } }, async ({ page }) => {
      await openShortcuts(page);
      await page.getByRole("button", { name: "Escolher no teclado: Enter. Trocar" }).click();
      await page.keyboard.press("x");
      await page.getByRole("alert").getByText("X é de Buscar jogos, que não pode ficar com Enter.").waitFor();
    });
  });

  test("controller capture: find to A refused, fullscreen to Y takes it from find, D-pad and a press elsewhere cancel", async () => {
    const bindings = { gamepad: { accept: 0, back: 1, find: 3, fullscreen: null } };
    await withPage({ storage: { "launcher.bindings": JSON.stringify(bindings) } }, async ({ page }) => {
      await openShortcuts(page);
      await page.getByRole("button", { name: "Remover o botão de Buscar jogos" }).click();
      await page.getByRole("status").getByText("Buscar jogos ficou sem botão no controle.").waitFor();
      await page.getByRole("button", { name: "Buscar jogos no controle: sem botão. Trocar" }).click();
      await press(page, A);
      await page.getByRole("alert").getByText("A é o botão de Escolher, que não pode ficar sem botão.").waitFor();
      await press(page, DOWN);
      await page.getByRole("status").getByText("Troca cancelada.").waitFor();

      await page.getByRole("button", { name: "Buscar jogos no controle: sem botão. Trocar" }).click();
      await press(page, 3);
      await page.getByRole("status").getByText("Buscar jogos no controle: Y.").waitFor();
      await page.getByRole("button", { name: "Tela cheia no controle: sem botão. Trocar" }).click();
      await press(page, 3);
      await page.getByRole("status").getByText("Tela cheia no controle: Y. Buscar jogos ficou sem botão.").waitFor();

      await page.getByRole("button", { name: "Escolher no controle: A. Trocar" }).click();
      await page.getByRole("heading", { name: "Atalhos" }).click();
      await page.getByRole("status").getByText("Troca cancelada.").waitFor();
      const restore = page.getByRole("button", { name: "Restaurar padrões" });
      await restore.click();
      await page.getByRole("status").getByText("Atalhos restaurados.").waitFor();
      assert.ok(await restore.isDisabled());
    });
  });
});
