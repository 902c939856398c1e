import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { describe, test } from "node:test";
import type { Page } from "playwright-core";
import type { DownloadListItem, DownloadStatus } from "../../src/records";
import type { FakeAnswer } from "./fakeBridge";
import { artifacts, pageServer, until, withPage as withPageAt, type FakeShell, type OpenOptions, type Session } from "./harness";

type Scope = { __fake: FakeShell };

const server = pageServer();

const HOUR = 3_600_000;
const ago = (ms: number) => new Date(Date.now() - ms).toISOString();
const MIB = 1024 * 1024;
const job = (id: string, status: DownloadStatus, extra: Partial<DownloadListItem> = {}): DownloadListItem => ({
  id, gameId: `g-${id}`, status, downloadedBytes: 10 * MIB, totalBytes: 100 * MIB, bytesPerSecond: 0, error: null, name: `Jogo ${id}`,
  consoleSlug: "snes", coverUrl: null, addedAt: ago(HOUR), updatedAt: ago(HOUR), ...extra,
});

/** Opens the downloads view over a queue the fake's download commands act on. */
async function withQueue(jobs: DownloadListItem[], options: OpenOptions & { answers?: Record<string, FakeAnswer> }, body: (session: Session) => Promise<void>) {
  const shell = { ...options.shell, queue: { jobs: jobs as unknown as Record<string, unknown>[] }, answers: options.answers };
  await withPageAt(server.url, { ...options, shell }, async (session) => {
    await session.page.getByRole("button", { name: /^Abrir downloads/ }).click();
    await session.page.getByRole("heading", { name: "Downloads", level: 1 }).waitFor();
    await body(session);
  });
}

const commandsOf = (page: Page, prefix: string) => page.evaluate((start) =>
  (window as unknown as Scope).__fake.calls.filter((call) => call.command.startsWith(start)).map((call) => [call.command, call.args]), prefix);
const row = (page: Page, id: string) => page.locator(`[data-download-row="${id}"]`);
const focused = (page: Page) => page.evaluate(() => {
  const element = document.activeElement as HTMLElement | null;
  return [element?.closest("[data-download-row]")?.getAttribute("data-download-row") ?? null, element?.getAttribute("aria-label") ?? element?.textContent ?? null];
});
const queueIds = (page: Page) => page.evaluate(() => (window as unknown as Scope).__fake.queue!.jobs.map((item) => item.id));

describe("downloads view", () => {
  test("rows: unknown size, queue ranks and their metrics", async () => {
    const jobs = [
      job("a", "downloading", { bytesPerSecond: MIB, downloadedBytes: 40 * MIB }),
      job("b", "queued", { totalBytes: null, downloadedBytes: 0 }),
      job("c", "queued"),
    ];
    await withQueue(jobs, {}, async ({ page }) => {
      await row(page, "b").getByText("0 B · tamanho a confirmar · Próximo da fila").waitFor();
      await row(page, "c").getByText("10 MiB de 100 MiB · 2º na fila").waitFor();
      await row(page, "a").getByText("40 MiB de 100 MiB · 1 MiB/s · cerca de 1 min").waitFor();
      assert.equal(await row(page, "b").getByRole("progressbar").evaluate((bar) => bar.matches(":indeterminate")), true);
      const summary = page.getByRole("region", { name: "Resumo da fila" });
      await summary.getByText("Baixando 1 jogo").waitFor();
      await summary.getByText("1 MiB/s · cerca de 1 min · 50 MiB de 200 MiB · 2 na fila").waitFor();
    });
  });

  test("filters: an empty group shows its text under its own tab and is hidden under all", async () => {
    await withQueue([job("a", "queued")], {}, async ({ page }) => {
      assert.equal(await page.getByRole("heading", { name: /^Concluídos/ }).count(), 0);
      await page.getByRole("tab", { name: /Concluídos/ }).click();
      await page.getByText("Nenhum download concluído na lista.").waitFor();
      assert.equal(JSON.parse((await page.evaluate(() => localStorage.getItem("launcher.downloads")))!).filter, "ready");
    });
  });

  test("clearing three canceled jobs reports three whatever the command answers", async () => {
    const jobs = [job("a", "canceled"), job("b", "canceled"), job("c", "canceled"), job("d", "queued")];
    await withQueue(jobs, { answers: { download_clear: { value: 7 } } }, async ({ page }) => {
      await page.getByRole("button", { name: "Limpar cancelados" }).click();
      await page.getByRole("status").getByText("3 downloads saíram da lista.").waitFor();
      assert.deepEqual(await commandsOf(page, "download_clear"), [["download_clear", { statuses: ["canceled"] }]]);
    });
  });

  test("keep one day removes a job updated 25 hours ago when the screen opens; unparsable times stay", async () => {
    const jobs = [job("old", "canceled", { updatedAt: ago(25 * HOUR) }), job("odd", "ready", { updatedAt: "ontem" }), job("new", "ready")];
    const storage = { "launcher.downloads": JSON.stringify({ view: "detailed", keep: "day", filter: "all" }) };
    await withQueue(jobs, { storage }, async ({ page }) => {
      await page.getByRole("status").getByText("1 download antigo saiu da lista.").waitFor();
      assert.deepEqual(await commandsOf(page, "download_remove"), [["download_remove", { ids: ["old"] }]]);
      await row(page, "odd").waitFor();
    });
  });

  test("a drop on the lower half of the row just above asks for no move; on its upper half it moves", async () => {
    await withQueue([job("a", "queued"), job("b", "queued"), job("c", "queued")], {}, async ({ page }) => {
      const box = (await row(page, "a").boundingBox())!;
      await row(page, "b").dragTo(row(page, "a"), { targetPosition: { x: 20, y: box.height - 4 } });
      assert.deepEqual(await commandsOf(page, "download_move"), []);
      await row(page, "c").dragTo(row(page, "a"), { targetPosition: { x: 20, y: 4 } });
      await until(page, () => (window as unknown as Scope).__fake.calls.some((call) => call.command === "download_move"), null);
      assert.deepEqual(await commandsOf(page, "download_move"), [["download_move", { id: "c", index: 0 }]]);
    });
  });

  test("Subir na fila moves the second job first and the focus goes to its Descer na fila", async () => {
    await withQueue([job("a", "queued"), job("b", "queued")], {}, async ({ page }) => {
      await row(page, "b").getByRole("button", { name: "Subir na fila" }).click();
      await until(page, () => document.querySelector("[data-download-row]")?.getAttribute("data-download-row") === "b", null);
      await until(page, () => document.activeElement?.getAttribute("aria-label") === "Descer na fila", null);
      assert.deepEqual(await focused(page), ["b", "Descer na fila"]);
      assert.ok(await row(page, "b").getByRole("button", { name: "Subir na fila" }).isDisabled());
    });
  });

  test("focus stays in a row that a reorder moves", async () => {
    await withQueue([job("a", "queued"), job("b", "queued"), job("c", "queued")], {}, async ({ page }) => {
      await row(page, "c").getByRole("button", { name: "Baixar primeiro" }).click();
      await until(page, () => document.querySelector("[data-download-row]")?.getAttribute("data-download-row") === "c", null);
      await until(page, () => document.activeElement?.closest("[data-download-row]")?.getAttribute("data-download-row") === "c", null);
    });
  });

  test("Pausar tudo pauses the active jobs in group order", async () => {
    await withQueue([job("a", "queued"), job("b", "downloading"), job("c", "paused")], {}, async ({ page }) => {
      await page.getByRole("button", { name: "Pausar tudo" }).click();
      await page.getByRole("status").getByText("Downloads pausados.").waitFor();
      assert.deepEqual(await commandsOf(page, "download_pause"), [["download_pause", { id: "a" }], ["download_pause", { id: "b" }]]);
    });
  });

  test("a failure mid-way stops the later commands, skips the refresh and shows its message", async () => {
    const answers = { download_pause: { error: { code: "BUSY", message: "O gerenciador está ocupado." } } };
    await withQueue([job("a", "queued"), job("b", "downloading")], { answers }, async ({ page }) => {
      const lists = (await commandsOf(page, "download_list")).length;
      await page.getByRole("button", { name: "Pausar tudo" }).click();
      await page.getByRole("alert").getByText("O gerenciador está ocupado.").waitFor();
      assert.equal((await commandsOf(page, "download_pause")).length, 1);
      assert.equal((await commandsOf(page, "download_list")).length, lists);
    });
  });

  const again: [string, Record<string, FakeAnswer>, string[]][] = [
    ["succeeds", {}, ["new-1"]],
    ["enqueue fails", { download_enqueue: { error: { code: "ACCESS_REQUIRED", message: "Sem acesso." } } }, ["old"]],
    ["removal fails", { download_remove: { error: { code: "DB", message: "Sem banco." } } }, ["old", "new-1"]],
  ];
  for (const [name, answers, left] of again) {
    test(`Baixar de novo when it ${name}`, async () => {
      await withQueue([job("old", "canceled")], { answers }, async ({ page }) => {
        await page.getByRole("button", { name: "Baixar de novo" }).click();
        await page.locator('[data-download-row="old"] .download-working').waitFor({ state: "detached" });
        assert.deepEqual((await queueIds(page)).sort(), left.sort());
      });
    });
  }

  test("focus goes to the selected filter tab when its row is gone", async () => {
    const storage = { "launcher.downloads": JSON.stringify({ view: "detailed", keep: "always", filter: "canceled" }) };
    await withQueue([job("a", "queued"), job("c", "canceled")], { storage }, async ({ page }) => {
      await page.getByRole("button", { name: "Remover da lista" }).click();
      await until(page, () => document.activeElement?.id === "downloads-filter-canceled", null);
    });
  });

  test("a focus target left unused for 3 seconds after its action is dropped: the page's rule places the focus", async () => {
    const skewClock = () => {
      const real = performance.now.bind(performance);
      let offset = 0;
      performance.now = () => real() + offset;
      Object.assign(window, { __skip: (ms: number) => { offset += ms; } });
    };
    // The removal answers without changing the queue, so the row and its focused button stay for now.
    const answers = { download_remove: { value: 1 } };
    await withQueue([job("a", "queued"), job("r", "ready")], { answers, before: [skewClock] }, async ({ page }) => {
      await row(page, "r").getByRole("button", { name: "Remover da lista" }).click();
      await page.locator('[data-download-row="r"] .download-working').waitFor({ state: "detached" });
      await page.evaluate(() => {
        (window as unknown as { __skip: (ms: number) => void }).__skip(3100);
        const fake = (window as unknown as Scope).__fake;
        fake.queue!.jobs = fake.queue!.jobs.filter((item) => item.id !== "r");
        fake.emit("download-progress", { type: "stateChanged", job: { id: "r" } });
      });
      await row(page, "r").waitFor({ state: "detached" });
      // Not the row's target ("Baixar primeiro" of the row now at its place): the control just before its place.
      await until(page, () => document.activeElement?.getAttribute("aria-label") === "Cancelar download", null);
      assert.deepEqual(await focused(page), ["a", "Cancelar download"]);
    });
  });

  test("a bad stored view warns and shows the detailed layout", async () => {
    const storage = { "launcher.downloads": JSON.stringify({ view: "grid", keep: "always", filter: "all" }) };
    await withQueue([job("a", "queued")], { storage }, async ({ page }) => {
      const warnings: string[] = [];
      page.on("console", (message) => void (message.type() === "warning" && warnings.push(message.text())));
      await page.getByRole("button", { name: "Abrir configurações" }).click();
      await page.getByRole("button", { name: /^Abrir downloads/ }).click();
      await row(page, "a").waitFor();
      assert.deepEqual(warnings, ["Preferência de downloads inválida (view); usando a padrão."]);
      assert.equal(await page.locator(".download-list.compact").count(), 0);
      await row(page, "a").locator(".download-console").waitFor();
    });
  });

  test("a progress event changes nodes only inside its row and the summary", async () => {
    const jobs = Array.from({ length: 30 }, (_, index) => job(`j${index}`, index < 3 ? "downloading" : "queued"));
    await withQueue(jobs, {}, async ({ page }) => {
      await row(page, "j29").waitFor();
      await page.evaluate(() => {
        const touched: Element[] = [];
        new MutationObserver((records) => touched.push(...records.map((record) => record.target as Element)))
          .observe(document.querySelector(".downloads-view")!, { subtree: true, childList: true, characterData: true, attributes: true });
        Object.assign(window, { __touched: touched });
        (window as unknown as Scope).__fake.emit("download-progress", {
          type: "progress",
          job: { id: "j1", gameId: "g-j1", status: "downloading", downloadedBytes: 50 * 1024 * 1024, totalBytes: 100 * 1024 * 1024, bytesPerSecond: 2048, error: null },
        });
      });
      await row(page, "j1").getByText("50 MiB de 100 MiB · 2 KiB/s", { exact: false }).waitFor();
      const outside = await page.evaluate(() => (window as unknown as { __touched: Element[] }).__touched
        .map((node) => (node.nodeType === 1 ? node : node.parentElement)!)
        .filter((node) => !node.closest('[data-download-row="j1"], .downloads-summary')).map((node) => node.outerHTML.slice(0, 80)));
      assert.deepEqual(outside, []);
    });
  });

  test("opening a game that left the library sets the page error and opens nothing", async () => {
    const answers = { catalog_game: { error: { code: "GAME_NOT_FOUND", message: "Jogo não encontrado na biblioteca local." } } };
    await withQueue([job("a", "ready")], { answers }, async ({ page }) => {
      await page.getByRole("button", { name: "Abrir jogo" }).click();
      await page.getByRole("button", { name: "Abrir biblioteca" }).click();
      await page.getByRole("alert").getByText("Jogo não encontrado na biblioteca local.").waitFor();
      assert.equal(await page.getByRole("dialog").count(), 0);
    });
  });

  test("a game in the library opens over the downloads view", async () => {
    const catalog = { games: [{ id: "g-a", name: "Jogo a", consoleSlug: "snes" }] };
    await withQueue([job("a", "ready")], { shell: { catalog } }, async ({ page }) => {
      await page.getByRole("button", { name: "Jogo a", exact: true }).click();
      await page.getByRole("dialog", { name: "Jogo a" }).waitFor();
      await page.getByRole("button", { name: "Fechar detalhes" }).click();
      await page.getByRole("heading", { name: "Downloads", level: 1 }).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Jogo a");
    });
  });

  test("screenshots of the detailed and compact views in both themes", async () => {
    await mkdir(artifacts, { recursive: true });
    const jobs = [
      job("a", "downloading", { bytesPerSecond: 3 * MIB, downloadedBytes: 60 * MIB }), job("b", "queued"), job("c", "paused"),
      job("d", "error", { error: { code: "NET", message: "A conexão caiu." } }), job("e", "ready"), job("f", "canceled"),
    ];
    for (const scheme of ["light", "dark"] as const) {
      for (const view of ["detailed", "compact"]) {
        const storage = { "launcher.downloads": JSON.stringify({ view, keep: "always", filter: "all" }) };
        await withQueue(jobs, { storage, colorScheme: scheme }, async ({ page }) => {
          await row(page, "f").waitFor();
          await page.screenshot({ path: path.join(artifacts, `downloads-${view}-${scheme}.png`), fullPage: true, animations: "disabled" });
        });
      }
    }
  });
});
