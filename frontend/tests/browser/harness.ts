import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before } from "node:test";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { installFakeBridge, type FakeAnswer, type FakeCall, type FakeConfig, type FakeGame, type FakeScript } from "./fakeBridge";

const dist = process.env.LAUNCHER_TEST_DIST ?? path.resolve("build/dist");
/** Screenshots land here (git-ignored); npm test runs from the front end's folder. */
export const artifacts = path.resolve("build", "test-artifacts");

const CONTENT_TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
};

/** Serves the built page as the shell does: unknown paths get the page, the page gets the policy with the script's hash. */
/** The built page served for the whole test file: started before its first test, closed after its last. */
export function pageServer(): { readonly url: string } {
  let served: Awaited<ReturnType<typeof servePage>> | undefined;
  before(async () => {
    served = await servePage();
  });
  after(() => served?.close());
  return {
    get url() {
      return served!.url;
    },
  };
}

export async function servePage(): Promise<{ url: string; close: () => Promise<void> }> {
  const page = await readFile(path.join(dist, "index.html"), "utf8");
  const scriptPath = /src="\/assets\/([^"]+\.js)"/.exec(page)![1]!;
  const script = await readFile(path.join(dist, "assets", scriptPath));
  const scriptHash = `'sha256-${createHash("sha256").update(script).digest("base64")}'`;
  const policy = [
    "default-src 'self'",
    `script-src 'self' ${scriptHash}`,
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data: https:",
    "font-src 'self'",
    "connect-src 'self'",
    "object-src 'none'",
    "frame-src 'none'",
    "base-uri 'self'",
  ].join("; ");
  const server: Server = createServer(async (request, response) => {
    const requested = (request.url ?? "/").split(/[?#]/)[0]!;
    const asset = /^\/(assets|fixture)\/[A-Za-z0-9_-]+\.(js|css)$/.test(requested) ? requested : "/index.html";
    try {
      // A fixture page (tests/browser/<name>.fixture.tsx) is the page with the fixture's script in place of the app's.
      const fixture = /^\/([a-z]+)\.html$/.exec(requested)?.[1];
      const body = fixture && fixture !== "index"
        ? page.replace(`/assets/${scriptPath}`, `/fixture/${fixture}.js`)
        : await readFile(path.join(dist, asset));
      const headers: Record<string, string> = { "Content-Type": CONTENT_TYPES[path.extname(asset)]! };
      if (asset === "/index.html") headers["Content-Security-Policy"] = policy;
      response.writeHead(200, headers).end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address() as { port: number };
  return {
    url: `http://127.0.0.1:${address.port}/`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

export const SHELL_ANSWERS: Record<string, FakeAnswer> = {
  catalog_state: { value: { revision: null, syncedAt: null, total: 0, withSourceUrl: 0 } },
  catalog_consoles: { value: [] },
  catalog_query: { value: { items: [], total: 0, totalBytes: 0, page: 1, pageSize: 48 } },
  catalog_sync: {
    value: { changed: true, state: { revision: "r1", syncedAt: "2026-03-10T12:00:00+00:00", total: 12345, withSourceUrl: 12000 } },
  },
  update_state: {
    value: { currentVersion: "1.4.0", configured: true, phase: "idle", release: null, downloadedBytes: 0, totalBytes: null, error: null },
  },
  download_list: { value: { jobs: [], concurrency: 2, sessions: [] } },
  access_state: { value: { apiUrl: "https://catalog.invalid", credentialSaved: false, requiresCredential: true } },
  "plugin:window|set_theme": { value: null },
  "plugin:window|is_fullscreen": { value: false },
  "plugin:window|set_fullscreen": { value: null },
};

export interface Session {
  page: Page;
  /** Console errors, uncaught exceptions and policy violations seen so far. */
  problems: string[];
  calls: () => Promise<FakeCall[]>;
  commands: () => Promise<string[]>;
  close: () => Promise<void>;
}

export interface OpenOptions {
  /** null: no bridge at all; otherwise the fake's marker and answers over SHELL_ANSWERS. */
  shell?: { marker?: boolean; answers?: Record<string, FakeScript>; catalog?: FakeConfig["catalog"]; queue?: FakeConfig["queue"] } | null;
  viewport?: { width: number; height: number };
  colorScheme?: "light" | "dark";
  storage?: Record<string, string>;
  /** Replaces the page's timers with a clock the test moves by hand. */
  manualClock?: boolean;
  /** Scripts run in the page before its own script (after the fake is installed). */
  before?: (() => void)[];
}

/** Chromium on a profile folder of its own, which goes with the browser: also when the browser fails to start or to close. */
async function launchBrowser(options: OpenOptions): Promise<{ context: BrowserContext; close: () => Promise<void> }> {
  const profile = await mkdtemp(path.join(tmpdir(), "launcher-browser-"));
  const removeProfile = () => rm(profile, { recursive: true, force: true });
  let context: BrowserContext;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: "/usr/bin/chromium",
      headless: true,
      colorScheme: options.colorScheme ?? "dark",
      viewport: options.viewport ?? { width: 1280, height: 800 },
      args: [
        "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
        "--disable-sync", "--no-first-run",
      ],
    });
  } catch (error) {
    await removeProfile();
    throw error;
  }
  return {
    context,
    close: async () => {
      try {
        await context.close();
      } finally {
        await removeProfile();
      }
    },
  };
}

export async function openPage(options: OpenOptions = {}): Promise<Session> {
  const browser = await launchBrowser(options);
  try {
    return await preparePage(browser.context, options, browser.close);
  } catch (error) {
    await browser.close();
    throw error;
  }
}

async function preparePage(context: BrowserContext, options: OpenOptions, close: () => Promise<void>): Promise<Session> {
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(10_000);
  const problems: string[] = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`exception: ${error.message}`));
  await page.exposeFunction("__reportViolation", (text: string) => problems.push(`policy: ${text}`));
  await page.addInitScript(() =>
    document.addEventListener("securitypolicyviolation", (event) =>
      (window as unknown as { __reportViolation: (text: string) => void }).__reportViolation(
        `${event.violatedDirective} ${event.blockedURI}`,
      ),
    ),
  );
  if (options.shell !== null) {
    const shell = options.shell ?? {};
    const answers = { ...SHELL_ANSWERS, ...shell.answers };
    // With a catalog the fake answers the library's commands itself unless the test says otherwise.
    for (const command of ["catalog_consoles", "catalog_query"]) {
      if (shell.catalog && !shell.answers?.[command]) delete answers[command];
    }
    if (shell.queue && !shell.answers?.download_list) delete answers.download_list;
    await page.addInitScript(installFakeBridge, { marker: shell.marker ?? true, answers, catalog: shell.catalog, queue: shell.queue });
  }
  if (options.storage) {
    await page.addInitScript((entries: Record<string, string>) => {
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, options.storage);
  }
  for (const script of options.before ?? []) await page.addInitScript(script);
  if (options.manualClock) {
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(1000);
  }
  const calls = () => page.evaluate(() => (window as unknown as { __fake?: { calls: FakeCall[] } }).__fake?.calls ?? []);
  return {
    page,
    problems,
    calls,
    commands: async () => (await calls()).map((call) => call.command),
    close,
  };
}

export interface FakeShell {
  calls: FakeCall[];
  answers: Record<string, FakeScript>;
  release(command: string, answer?: FakeAnswer, position?: number): void;
  games: FakeGame[];
  spent: Record<string, number[]>;
  queue: { jobs: Record<string, unknown>[]; concurrency: number } | null;
  heldCount(command: string): number;
  emit(event: string, payload: unknown): void;
  listenerCount(): number;
}

/** Opens the address, runs the body, and fails on any console error, exception or policy violation. */
export async function withPage(url: string, options: OpenOptions, body: (session: Session) => Promise<void>) {
  const session = await openPage(options);
  try {
    await session.page.goto(url);
    await body(session);
    assert.deepEqual(session.problems, []);
  } finally {
    await session.close();
  }
}

/** Polls the page until the step answers something truthy, and answers that. */
export async function until<A, R>(page: Page, step: (arg: A) => R, arg: A): Promise<NonNullable<Awaited<R>>> {
  for (let attempt = 0; attempt < 1000; attempt += 1) {
    const result = await page.evaluate(step as (arg: unknown) => R, arg as unknown);
    if (result) return result as NonNullable<Awaited<R>>;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  throw new Error(`the page never reached: ${step.toString()}`);
}
