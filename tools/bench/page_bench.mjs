// Page benchmark: the built front end in Debian's chromium against the test fake of the shell.
//   node tools/bench/page_bench.mjs        (after `npm ci` in frontend/)
// Library: a 12-letter query typed one key at a time and 20 page steps over 100,000 games; keystroke to
// painted page (p50, p95), the fake's own share, layouts and style recalculations per keystroke (Chrome's
// performance metrics), and the ratio to a reference that draws the same 48 results with direct DOM calls.
// Downloads: render time per progress event and per full refetch with 1,000 jobs.
// Navigation: time per focus move over the library grid and over the 1,000 download rows (after a first
// key, timed on its own, that switches the page's input mode from the pointer to the keyboard).
// Aims, printed beside their figures: the page's own keystroke p95 at most 1.5 times the reference p95;
// the key handler of a focus move under 16 ms, at p95 over the download rows and for the first key after a
// pointer press over the grid and the rows.
import { mkdtemp, rm } from "node:fs/promises";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../frontend");
const require = createRequire(path.join(frontend, "package.json"));
const esbuild = require("esbuild");
const work = await mkdtemp(path.join(tmpdir(), "launcher-page-bench-"));
// The bundled harness sits in the front end's build folder, where its packages resolve.
const harness = path.join(frontend, "build", "bench", "harness.mjs");
const { buildPage } = await import(pathToFileURL(path.join(frontend, "scripts/build.mjs")).href);
await buildPage(path.join(work, "dist"));
process.env.LAUNCHER_TEST_DIST = path.join(work, "dist");
await esbuild.build({
  entryPoints: [path.join(frontend, "tests/browser/harness.ts")], outfile: harness,
  bundle: true, platform: "node", format: "esm", packages: "external", logLevel: "error",
});
const { servePage, openPage } = await import(pathToFileURL(harness).href);

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? NaN;
};
const line = (name, values, unit = "ms", aim = "") =>
  console.log(`${name.padEnd(44)} p50 ${quantile(values, 0.5).toFixed(2)} ${unit}  p95 ${quantile(values, 0.95).toFixed(2)} ${unit}${aim}`);
const KEY_HANDLER_AIM_MS = 16;
const OWN_SHARE_AIM_RATIO = 1.5;
const verdict = (met) => (met ? "met" : "NOT met");

/**
 * Installed in the page: resolves with the time from `start` to the end of the frame painted after `ready()`
 * holds. Readiness is checked after each change of the document, so that a page's update and the reference
 * both wait for the same one frame once their work is done.
 */
const paintedAfter = () => {
  window.__paintedAfter = (start, ready) => new Promise((resolve) => {
    const painted = () => requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start)));
    if (ready()) return painted();
    const observer = new MutationObserver(() => {
      if (!ready()) return;
      observer.disconnect();
      painted();
    });
    observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  });
};

/** A first key, then twenty focus moves: the time to the painted frame and the time of the key handler alone. */
async function focusMoves(page, keyOf) {
  const painted = [], handler = [];
  for (let index = -1; index < 20; index += 1) {
    const [whole, own] = await page.evaluate(async (key) => {
      const start = performance.now();
      document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
      const own = performance.now() - start;
      return [await window.__paintedAfter(start, () => true), own];
    }, keyOf(Math.max(0, index)));
    painted.push(whole);
    handler.push(own);
  }
  // The first key also switches the input mode from the pointer's to the keyboard's.
  return { first: handler.shift(), painted: painted.slice(1), handler };
}

const handlerAim = (met) => `  (aim: under ${KEY_HANDLER_AIM_MS} ms, ${verdict(met)})`;

function moveLines(name, moves, withMovesAim = false) {
  const first = `first key after a pointer press (${name})`.padEnd(44);
  console.log(`${first} key handler ${moves.first.toFixed(2)} ms${handlerAim(moves.first < KEY_HANDLER_AIM_MS)}`);
  line(`focus move over the ${name}, painted`, moves.painted);
  line("  of which the key handler", moves.handler, "ms", withMovesAim ? handlerAim(quantile(moves.handler, 0.95) < KEY_HANDLER_AIM_MS) : "");
}

async function metrics(client) {
  const { metrics: list } = await client.send("Performance.getMetrics");
  return Object.fromEntries(list.map((item) => [item.name, item.value]));
}

async function libraryBench(url) {
  const session = await openPage({ shell: { catalog: { size: 100_000 } }, before: [paintedAfter] });
  const { page } = session;
  try {
    await page.goto(url);
    await page.locator('.results[aria-busy="false"] .game-card').first().waitFor();
    const client = await page.context().newCDPSession(page);
    await client.send("Performance.enable");
    const search = page.getByRole("searchbox", { name: "Buscar jogos" });
    await search.focus();
    const word = "aventuraacao".slice(0, 12);
    const total = [], own = [], layouts = [], styles = [];
    for (let index = 0; index < word.length; index += 1) {
      const before = await metrics(client);
      const spentBefore = await page.evaluate(() => window.__fake.spent.catalog_query?.length ?? 0);
      const elapsed = await page.evaluate(([key, text]) => {
        const input = document.querySelector('input[aria-label="Buscar jogos"]');
        const start = performance.now();
        input.value += key;
        input.dispatchEvent(new InputEvent("input", { bubbles: true, data: key }));
        const expected = `Busca: “${text}”`;
        return window.__paintedAfter(start, () =>
          document.querySelector(".results")?.getAttribute("aria-busy") === "false"
          && document.querySelector(".chip span")?.textContent === expected);
      }, [word[index], word.slice(0, index + 1)]);
      const after = await metrics(client);
      const fake = await page.evaluate((from) => window.__fake.spent.catalog_query.slice(from).reduce((a, b) => a + b, 0), spentBefore);
      total.push(elapsed);
      own.push(elapsed - fake);
      layouts.push(after.LayoutCount - before.LayoutCount);
      styles.push(after.RecalcStyleCount - before.RecalcStyleCount);
    }
    await search.fill("");
    await page.locator('.results[aria-busy="false"]').waitFor({ state: "attached" });
    const steps = [];
    for (let index = 0; index < 20; index += 1) {
      steps.push(await page.evaluate((target) => {
        const start = performance.now();
        document.querySelector('[aria-label="Próxima página"]').click();
        return window.__paintedAfter(start, () =>
          document.querySelector(".results")?.getAttribute("aria-busy") === "false"
          && document.querySelector(".pagination span")?.textContent?.startsWith(`Página ${target} `));
      }, index + 2));
    }
    // The reference: the same 48 results drawn with direct DOM calls in the same browser.
    const reference = [];
    for (let index = 0; index < 12; index += 1) {
      reference.push(await page.evaluate(() => {
        const items = Array.from(document.querySelectorAll(".results .game-card")).map((card) => card.textContent);
        const start = performance.now();
        const grid = document.createElement("div");
        grid.className = "game-grid";
        for (const text of items) {
          const card = document.createElement("article");
          card.className = "game-card";
          const button = document.createElement("button");
          button.className = "game-open";
          button.textContent = text;
          card.append(button);
          grid.append(card);
        }
        const results = document.querySelector(".results");
        results.append(grid);
        return window.__paintedAfter(start, () => true).then((time) => {
          grid.remove();
          return time;
        });
      }));
    }
    await page.locator(".results .game-open").first().focus();
    const moves = await focusMoves(page, (index) => (index % 4 === 3 ? "ArrowDown" : "ArrowRight"));
    const fakeShare = total.map((value, index) => value - own[index]);
    console.log("library, 100,000 games");
    line("keystroke to painted page", total);
    line("  of which the fake's answer", fakeShare);
    line("  the page's own share", own);
    line("layouts per keystroke", layouts, "");
    line("style recalculations per keystroke", styles, "");
    line("page step to painted page", steps);
    line("reference: 48 results by direct DOM calls", reference);
    const ratio = quantile(own, 0.95) / quantile(reference, 0.95);
    console.log(`ratio of the page's own p95 to the reference p95: ${ratio.toFixed(2)}  (aim: at most ${OWN_SHARE_AIM_RATIO}, ${verdict(ratio <= OWN_SHARE_AIM_RATIO)})`);
    moveLines("grid", moves);
  } finally {
    await session.close();
  }
}

async function downloadsBench(url) {
  const MIB = 1024 * 1024;
  const jobs = Array.from({ length: 1000 }, (_, index) => ({
    id: `j${index}`, gameId: `g${index}`, status: index < 5 ? "downloading" : index < 600 ? "queued" : "ready",
    downloadedBytes: 10 * MIB, totalBytes: 100 * MIB, bytesPerSecond: index < 5 ? MIB : 0, error: null, name: `Jogo ${index}`,
    consoleSlug: "snes", coverUrl: null, addedAt: "2026-03-01T10:00:00Z", updatedAt: "2026-03-01T10:00:00Z",
  }));
  const session = await openPage({ shell: { queue: { jobs } }, before: [paintedAfter] });
  const { page } = session;
  try {
    await page.goto(url);
    await page.getByRole("button", { name: /^Abrir downloads/ }).click();
    await page.locator('[data-download-row="j999"]').waitFor();
    const progress = [];
    for (let index = 0; index < 100; index += 1) {
      progress.push(await page.evaluate((step) => {
        const id = `j${step % 5}`;
        const downloaded = (11 + step) * 1024 * 1024;
        const start = performance.now();
        window.__fake.emit("download-progress", { type: "progress", job: {
          id, gameId: `g${step % 5}`, status: "downloading", downloadedBytes: downloaded, totalBytes: 100 * 1024 * 1024,
          bytesPerSecond: 1024 * 1024, error: null } });
        return window.__paintedAfter(start, () =>
          document.querySelector(`[data-download-row="${id}"] progress`)?.value === Math.min(100, downloaded * 100 / (100 * 1024 * 1024)));
      }, index));
    }
    const refetch = [];
    for (let index = 0; index < 10; index += 1) {
      refetch.push(await page.evaluate(() => {
        const before = window.__fake.calls.length;
        const start = performance.now();
        window.__fake.emit("download-progress", { type: "stateChanged", job: { id: "j0" } });
        return new Promise((resolve) => {
          const wait = () => (window.__fake.calls.length > before ? window.__paintedAfter(start, () => true).then(resolve) : setTimeout(wait));
          setTimeout(wait);
        });
      }));
    }
    await page.locator('[data-download-row="j10"] .download-name').focus();
    const moves = await focusMoves(page, () => "ArrowDown");
    console.log("downloads, 1,000 jobs");
    line("progress event to painted row", progress);
    line("full refetch to painted list", refetch);
    moveLines("rows", moves, true);
  } finally {
    await session.close();
  }
}

const server = await servePage();
try {
  await libraryBench(server.url);
  await downloadsBench(server.url);
} finally {
  await server.close();
  await rm(work, { recursive: true, force: true });
}
