import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { describe, test } from "node:test";
import type { Page } from "playwright-core";
import type { DownloadListItem } from "../../src/records";
import { artifacts, pageServer, until, withPage as withPageAt, type FakeShell, type OpenOptions, type Session } from "./harness";

type Scope = { __fake: FakeShell; __themeAtBody?: string | null };

const server = pageServer();

const withPage = (options: OpenOptions, body: (session: Session) => Promise<void>) => withPageAt(server.url, options, body);

const countOf = (page: Page, command: string) =>
  page.evaluate((name) => (window as unknown as Scope).__fake.calls.filter((call) => call.command === name).length, command);

const job = (id: string, status: DownloadListItem["status"]): DownloadListItem => ({
  id, gameId: `g-${id}`, status, downloadedBytes: 10, totalBytes: 100, bytesPerSecond: 0, error: null, name: `Jogo ${id}`,
  consoleSlug: "nes", coverUrl: null, addedAt: "2026-03-10T12:00:00+00:00", updatedAt: "2026-03-10T12:00:00+00:00",
});

describe("the page outside the shell", () => {
  for (const [name, shell] of [["without a bridge", null], ["with a bridge but no marker", { marker: false }]] as const) {
    test(`${name} it shows the standalone message and sends nothing`, async () => {
      await withPage({ shell }, async ({ page, calls }) => {
        await page.getByRole("heading", { name: "Abra o aplicativo Launcher." }).waitFor();
        await page.getByText("A biblioteca local e os favoritos estão disponíveis no aplicativo desktop.").waitFor();
        assert.deepEqual(await calls(), []);
        assert.equal(await page.getByRole("navigation").count(), 0);
      });
    });
  }
});

describe("start-up", () => {
  test("subscriptions, stored catalog and consoles go out together; the sync follows their answers", async () => {
    await withPage({ shell: { answers: { catalog_state: "hold" } } }, async ({ page, commands }) => {
      await until(page, () => (window as unknown as Scope).__fake.heldCount("catalog_state") === 1, null);
      await until(page, () => (window as unknown as Scope).__fake.calls.some((call) => call.command === "download_list"), null);
      const early = await commands();
      assert.equal(early.filter((command) => command === "plugin:event|listen").length, 4);
      assert.ok(early.indexOf("download_list") > early.lastIndexOf("plugin:event|listen"));
      assert.ok(early.includes("catalog_consoles"));
      assert.ok(!early.includes("catalog_sync") && !early.includes("update_state"));

      await page.evaluate(() => (window as unknown as Scope).__fake.release("catalog_state", {
        value: { revision: "r0", syncedAt: null, total: 3, withSourceUrl: 3 },
      }));
      await page.getByText("12.345 títulos no catálogo").waitFor();
      await page.getByText("Atualizado 10/03/2026").waitFor();
      await page.getByText("1.4.0").waitFor();
      const all = (await commands()).filter((command) => command !== "catalog_query");
      const afterState = all.slice(all.indexOf("catalog_sync") - 1);
      assert.deepEqual(afterState, ["update_state", "catalog_sync", "catalog_consoles"]);
      const listens = await page.evaluate(() =>
        (window as unknown as Scope).__fake.calls.filter((call) => call.command === "plugin:event|listen").map((call) => call.args));
      assert.deepEqual(listens.map((args) => [args.event, args.target]), [
        ["download-progress", { kind: "Any" }], ["session-changed", { kind: "Any" }],
        ["library-changed", { kind: "Any" }], ["runtime-resync", { kind: "Any" }],
      ]);
    });
  });

  test("a failed stored-catalog read still leads to the sync, which clears the page error", async () => {
    const answers = { catalog_state: { error: { code: "DB", message: "Banco indisponível." } }, catalog_sync: "hold" as const };
    await withPage({ shell: { answers } }, async ({ page }) => {
      await until(page, () => (window as unknown as Scope).__fake.heldCount("catalog_sync") === 1, null);
      assert.equal(await page.getByText("Banco indisponível.").count(), 0);
    });
  });

  test("an access failure of the sync leads to the access settings with the field focused", async () => {
    const answers = { catalog_sync: { error: { code: "ACCESS_REQUIRED", message: "Conecte o acesso ao catálogo." } } };
    await withPage({ shell: { answers } }, async ({ page }) => {
      await page.getByRole("alert").getByText("Conecte o acesso ao catálogo.").waitFor();
      await page.getByRole("button", { name: "Conectar acesso" }).click();
      await page.getByRole("heading", { name: "Configurações", level: 1 }).waitFor();
      await until(page, () => (document.activeElement as HTMLInputElement | null)?.labels?.[0]?.textContent === "Credencial de acesso", null);
    });
  });

  test("any other sync failure offers to try again, which syncs again", async () => {
    const answers = { catalog_sync: { error: "Command catalog_sync failed" } };
    await withPage({ shell: { answers } }, async ({ page }) => {
      await page.getByText("Não foi possível concluir a operação. Tente novamente.").waitFor();
      await page.getByRole("button", { name: "Tentar novamente" }).click();
      await until(page, () => (window as unknown as Scope).__fake.calls.filter((call) => call.command === "catalog_sync").length === 2, null);
    });
  });
});

describe("top bar", () => {
  test("each view has one h1, its own heading; the top bar's title is none", async () => {
    await withPage({}, async ({ page }) => {
      const views: [string | null, string][] = [[null, "Biblioteca"], ["Abrir downloads", "Downloads"], ["Abrir configurações", "Configurações"]];
      for (const [button, title] of views) {
        if (button) await page.getByRole("button", { name: button }).click();
        await page.locator(".top-title", { hasText: title }).waitFor();
        assert.deepEqual(await page.locator("h1").evaluateAll((list) => list.map((h1) => [h1.closest(".top-bar") !== null, h1.textContent])),
          [[false, title]], title);
      }
    });
  });

  test("the sync button is refused while a sync runs and works again after it", async () => {
    await withPage({ shell: { answers: { catalog_sync: "hold" } } }, async ({ page }) => {
      await until(page, () => (window as unknown as Scope).__fake.heldCount("catalog_sync") === 1, null);
      const sync = page.locator(".top-bar").getByRole("button", { name: "Atualizar catálogo" });
      assert.equal(await sync.getAttribute("aria-busy"), "true");
      await sync.click();
      assert.equal(await countOf(page, "catalog_sync"), 1);
      await page.evaluate(() => (window as unknown as Scope).__fake.release("catalog_sync", {
        value: { changed: false, state: { revision: "r", syncedAt: null, total: 1, withSourceUrl: 1 } },
      }));
      await page.locator('[aria-label="Atualizar catálogo"][aria-busy="false"]').waitFor();
      await sync.click();
      await until(page, () => (window as unknown as Scope).__fake.heldCount("catalog_sync") === 1, null);
      assert.equal(await countOf(page, "catalog_sync"), 2);
    });
  });

  for (const fullscreen of [false, true]) {
    test(`fullscreen toggles from ${fullscreen} and gives the focus back`, async () => {
      const answers = { "plugin:window|is_fullscreen": { value: fullscreen } };
      await withPage({ shell: { answers } }, async ({ page, calls }) => {
        await page.getByRole("button", { name: "Alternar tela cheia" }).click();
        await until(page, () => (window as unknown as Scope).__fake.calls.some((call) => call.command === "plugin:window|set_fullscreen"), null);
        const windowCalls = (await calls()).filter((call) => call.command.startsWith("plugin:window|") && !call.command.endsWith("set_theme"));
        assert.deepEqual(windowCalls, [
          { command: "plugin:window|is_fullscreen", args: {} },
          { command: "plugin:window|set_fullscreen", args: { value: !fullscreen } },
        ]);
        await until(page, () => document.activeElement?.getAttribute("aria-label") === "Alternar tela cheia", null);
      });
    });
  }
});

describe("download snapshot on the page", () => {
  test("ten state changes during one fetch lead to exactly one more fetch", async () => {
    await withPage({ shell: { answers: { download_list: "hold" } } }, async ({ page }) => {
      await until(page, () => (window as unknown as Scope).__fake.heldCount("download_list") === 1, null);
      await page.evaluate(() => {
        for (let i = 0; i < 10; i += 1) {
          (window as unknown as Scope).__fake.emit("download-progress", { type: "stateChanged", job: { id: "a" } });
        }
      });
      assert.equal(await countOf(page, "download_list"), 1);
      const empty = { value: { jobs: [], concurrency: 2, sessions: [] } };
      await page.evaluate((answer) => (window as unknown as Scope).__fake.release("download_list", answer), empty);
      await until(page, () => (window as unknown as Scope).__fake.heldCount("download_list") === 1, null);
      await page.evaluate((answer) => (window as unknown as Scope).__fake.release("download_list", answer), empty);
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve)));
      assert.equal(await countOf(page, "download_list"), 2);
    });
  });

  test("the rail badge counts jobs in progress but not paused ones", async () => {
    const jobs = [job("a", "queued"), job("b", "downloading"), job("c", "paused"), job("d", "ready")];
    await withPage({ shell: { answers: { download_list: { value: { jobs, concurrency: 2, sessions: [] } } } } }, async ({ page }) => {
      const downloads = page.getByRole("button", { name: "Abrir downloads, 2 em andamento" });
      await downloads.waitFor();
      assert.equal((await downloads.textContent())?.trim(), "2");
      await page.evaluate(() => (window as unknown as Scope).__fake.emit("download-progress", {
        type: "progress",
        job: { id: "a", gameId: "g-a", status: "paused", downloadedBytes: 20, totalBytes: 100, bytesPerSecond: 0, error: null },
      }));
      await page.getByRole("button", { name: "Abrir downloads, 1 em andamento" }).waitFor();
    });
  });

  test("a manager error shows as plain text until checked again, which refetches", async () => {
    await withPage({}, async ({ page }) => {
      await until(page, () => (window as unknown as Scope).__fake.listenerCount() === 4, null);
      await page.evaluate(() => (window as unknown as Scope).__fake.emit("download-progress", {
        type: "managerError", error: { code: "MANAGER", message: "O gerenciador <b>parou</b>." },
      }));
      const alert = page.getByRole("alert").filter({ hasText: "O gerenciador <b>parou</b>." });
      await alert.waitFor();
      assert.equal(await alert.locator("b").count(), 0, "remote text is never markup");
      const before = await countOf(page, "download_list");
      await page.getByRole("button", { name: "Verificar novamente" }).click();
      await alert.waitFor({ state: "detached" });
      await until(page, (count) => (window as unknown as Scope).__fake.calls.filter((call) => call.command === "download_list").length > count, before);
    });
  });
});

describe("theme", () => {
  const recordThemeAtBody = () => {
    const observer = new MutationObserver(() => {
      if (!document.body) return;
      (window as unknown as Scope).__themeAtBody = document.documentElement.getAttribute("data-theme");
      observer.disconnect();
    });
    observer.observe(document, { childList: true, subtree: true });
  };
  const cases: [string | undefined, "light" | "dark", "light" | "dark", string | null][] = [
    ["light", "dark", "light", "light"],
    ["dark", "light", "dark", "dark"],
    [undefined, "light", "light", null],
    ["blue", "dark", "dark", null],
  ];
  for (const [stored, scheme, expected, windowTheme] of cases) {
    test(`stored ${stored} under a ${scheme} system is ${expected} before the body exists`, async () => {
      const storage = stored ? { "launcher.theme": stored } : undefined;
      await withPage({ storage, colorScheme: scheme, before: [recordThemeAtBody] }, async ({ page, calls }) => {
        await page.getByRole("navigation").waitFor();
        assert.equal(await page.evaluate(() => (window as unknown as Scope).__themeAtBody), expected);
        const themeCalls = (await calls()).filter((call) => call.command === "plugin:window|set_theme");
        assert.deepEqual(themeCalls.map((call) => call.args), [{ value: windowTheme }]);
      });
    });
  }

  test("system follows the colour scheme until another choice is made, and every choice is stored", async () => {
    await withPage({ colorScheme: "dark" }, async ({ page }) => {
      const theme = () => page.evaluate(() => document.documentElement.getAttribute("data-theme"));
      const stored = () => page.evaluate(() => localStorage.getItem("launcher.theme"));
      await page.getByRole("navigation").waitFor();
      assert.equal(await theme(), "dark");
      await page.emulateMedia({ colorScheme: "light" });
      await until(page, () => document.documentElement.getAttribute("data-theme") === "light", null);

      await page.getByRole("button", { name: "Abrir configurações" }).click();
      await page.getByRole("radio", { name: "Escuro" }).click();
      assert.equal(await theme(), "dark");
      assert.equal(await stored(), "dark");
      await page.emulateMedia({ colorScheme: "dark" });
      await page.emulateMedia({ colorScheme: "light" });
      assert.equal(await theme(), "dark");

      await page.getByRole("radio", { name: "Sistema" }).click();
      assert.equal(await stored(), "system");
      assert.equal(await theme(), "light");
    });
  });

  test("screenshots of the shell in both themes", async () => {
    await mkdir(artifacts, { recursive: true });
    const jobs = [job("a", "downloading"), job("b", "queued")];
    const answers = { download_list: { value: { jobs, concurrency: 2, sessions: [] } } };
    for (const scheme of ["light", "dark"] as const) {
      await withPage({ shell: { answers }, colorScheme: scheme }, async ({ page }) => {
        await page.getByText("12.345 títulos no catálogo").waitFor();
        await until(page, () => (window as unknown as Scope).__fake.listenerCount() === 4, null);
        await page.evaluate(() => (window as unknown as Scope).__fake.emit("download-progress", {
          type: "restarted", jobId: "a", artifactId: "x", reason: "O servidor recomeçou a transferência do início.",
        }));
        await page.getByText("O servidor recomeçou a transferência do início.").waitFor();
        await page.screenshot({ path: path.join(artifacts, `shell-${scheme}.png`) });
      });
    }
  });
});

describe("the layout at a narrow and a common width", () => {
  const widths = [800, 1280];
  /** Nothing scrolls the document itself: the views scroll inside the main area. */
  const pageScrolls = (page: Page) =>
    page.evaluate(() => {
      const root = document.scrollingElement!;
      return root.scrollHeight > root.clientHeight || root.scrollWidth > root.clientWidth;
    });

  for (const width of widths) {
    test(`at ${width} px the top bar's buttons sit at its right edge and the page does not scroll`, async () => {
      await mkdir(artifacts, { recursive: true });
      await withPage({ viewport: { width, height: 700 } }, async ({ page }) => {
        const topBar = page.locator(".top-bar");
        await page.getByText("12.345 títulos no catálogo").waitFor({ state: "attached" });
        const box = async (locator: ReturnType<Page["locator"]>) => (await locator.boundingBox())!;
        const bar = await box(topBar);
        const padding = await topBar.evaluate((element) => parseFloat(getComputedStyle(element).paddingRight));
        const sync = await box(topBar.getByRole("button", { name: "Atualizar catálogo" }));
        const fullscreen = await box(topBar.getByRole("button", { name: "Alternar tela cheia" }));
        const title = await box(topBar.locator(".top-title"));
        assert.equal(fullscreen.x + fullscreen.width, bar.x + bar.width - padding);
        assert.equal(sync.x + sync.width + 12, fullscreen.x);
        assert.ok(sync.x - (title.x + title.width) > 100, `the sync button beside the title: ${JSON.stringify({ title, sync })}`);
        assert.equal(await page.locator(".sync-text").isVisible(), width > 800);
        assert.equal(await pageScrolls(page), false);
        await page.screenshot({ path: path.join(artifacts, `shell-${width}.png`), animations: "disabled" });
      });
    });

    test(`at ${width} px the standalone page does not scroll`, async () => {
      await mkdir(artifacts, { recursive: true });
      await withPage({ shell: null, viewport: { width, height: 700 } }, async ({ page }) => {
        await page.getByRole("heading", { name: "Abra o aplicativo Launcher." }).waitFor();
        assert.equal(await pageScrolls(page), false);
        await page.screenshot({ path: path.join(artifacts, `standalone-${width}.png`), animations: "disabled" });
      });
    });
  }
});
