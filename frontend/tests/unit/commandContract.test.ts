// The contract between the page's command wrappers and the native dispatcher. Every wrapper, called with
// valid arguments, must send a name the dispatcher knows with arguments it can decode: the pairs are
// recorded here and sent to the headless runner (tools/launcher-headless, the real dispatcher on a stand-in
// shell) on a fresh data directory, its catalog API a local server that answers 404. A command may still
// fail for a reason of its own (an error record); the shell's rejection strings for an unknown name
// ("Command … not found") or an argument it cannot take ("invalid args …") break the contract.
// scripts/test.sh sets LAUNCHER_HEADLESS to the runner of the dev build; without it the test is skipped.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { test } from "node:test";
import { createCommandClient, type CommandClient } from "../../src/commands";

const GAME = "00000000-0000-4000-8000-000000000001";
const JOB = "00000000-0000-4000-8000-000000000002";

// Valid arguments for each wrapper; the type makes a wrapper without a row a type error. "app_close"
// comes last: the commands after it would only meet the closing gate.
const ARGUMENTS: { [Name in keyof CommandClient]: Parameters<CommandClient[Name]> } = {
  getUpdateState: [],
  checkUpdate: [],
  downloadUpdate: [],
  cancelUpdate: [],
  installUpdate: [],
  getAccessState: [],
  connectAccess: ["token"],
  disconnectAccess: [],
  getCatalogState: [],
  syncCatalog: [],
  queryGames: [{ query: "alpha", family: null, consoleSlug: "snes", favoritesOnly: false, sort: null, page: 1, pageSize: 20 }],
  getGame: [GAME],
  listConsoles: [],
  setFavorite: [GAME, true],
  listDownloads: [],
  enqueueDownload: [GAME],
  pauseDownload: [JOB],
  resumeDownload: [JOB],
  refreshDownload: [JOB],
  cancelDownload: [JOB],
  removeDownloads: [[JOB]],
  clearDownloads: [["canceled", "error"]],
  moveDownload: [JOB, 0],
  prioritizeDownload: [JOB],
  setDownloadConcurrency: [3],
  getGameState: [GAME],
  prepareGame: [GAME],
  uninstallGame: [GAME],
  launchGame: [GAME],
  configureEmulator: ["psp"],
  stopSession: [JOB],
  listEmulatorProfiles: [],
  registerEmulator: ["psp", "/nonexistent/PPSSPP.exe", null, "1.20.4"],
  importSystemFile: ["ps2", "/nonexistent/bios.bin"],
  // An empty selection: a null one would fetch the reviewed packages from the internet.
  prepareEmulatorPackages: ["psp", []],
  cancelEmulatorPreparation: [],
  closeApp: [],
};

interface Call {
  command: string;
  args: Record<string, unknown>;
}

async function recordCalls(): Promise<Call[]> {
  const calls: Call[] = [];
  const client = createCommandClient(<T,>(command: string, args: Record<string, unknown> = {}) => {
    calls.push({ command, args });
    return Promise.resolve(null as T);
  });
  assert.deepEqual(Object.keys(ARGUMENTS).sort(), Object.keys(client).sort());
  for (const [name, args] of Object.entries(ARGUMENTS)) {
    await (client[name as keyof CommandClient] as (...a: unknown[]) => Promise<unknown>)(...args);
  }
  assert.equal(calls.length, Object.keys(ARGUMENTS).length);
  return calls;
}

// Sends each call as one line and returns every answer line by id, with the runner's exit code.
async function runHeadless(runner: string, apiBase: string, calls: Call[]) {
  const root = mkdtempSync(path.join(tmpdir(), "command-contract-"));
  try {
    const child = spawn(runner, ["--data-dir", path.join(root, "data"), "--api-base", apiBase], {
      stdio: ["pipe", "pipe", "inherit"],
    });
    const answers = new Map<number, Record<string, unknown>>();
    let exit: unknown;
    const lines = createInterface({ input: child.stdout });
    const ended = new Promise<void>((resolve) => child.on("close", () => resolve()));
    lines.on("line", (line) => {
      const value = JSON.parse(line) as Record<string, unknown>;
      if (value.ready === true) {
        calls.forEach((call, id) => child.stdin.write(JSON.stringify({ id, cmd: call.command, args: call.args }) + "\n"));
        child.stdin.end();
      } else if (typeof value.id === "number") {
        answers.set(value.id, value);
      } else if ("exit" in value) {
        exit = value.exit;
      }
    });
    await ended;
    return { answers, exit };
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

const runner = process.env.LAUNCHER_HEADLESS;

test(
  "every command wrapper sends a name and arguments the dispatcher accepts",
  runner ? { timeout: 60_000 } : { skip: "LAUNCHER_HEADLESS is not set: scripts/test.sh points it at the dev build's runner" },
  async () => {
    const calls = await recordCalls();
    const catalog = createServer((_, response) => {
      response.writeHead(404, { "content-type": "application/json" }).end('{"error":"not found"}');
    });
    await new Promise<void>((resolve) => catalog.listen(0, "127.0.0.1", resolve));
    try {
      const { port } = catalog.address() as AddressInfo;
      const { answers, exit } = await runHeadless(runner!, `http://127.0.0.1:${port}`, calls);
      assert.equal(exit, 0);
      const broken = calls.flatMap((call, id) => {
        const answer = answers.get(id);
        if (!answer) return [`${call.command}: no answer`];
        if ("ok" in answer) return [];
        const err = answer.err as { code?: unknown; message?: unknown } | string;
        // An error record is the command's own failure; anything else is the shell refusing the call.
        if (typeof err === "object" && err !== null && typeof err.code === "string" && typeof err.message === "string") return [];
        return [`${call.command} ${JSON.stringify(call.args)}: ${JSON.stringify(err)}`];
      });
      assert.deepEqual(broken, []);
    } finally {
      catalog.close();
    }
  },
);
