// npm test: builds the page, type-checks, compiles the tests and runs unit and browser tests in one
// `node --test` run, whose summary is the last thing printed.
import { spawnSync } from "node:child_process";
import { readdir, rm } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";
import { buildPage } from "./build.mjs";

const root = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const work = path.join(root, "build");
const dist = path.join(work, "dist");
const compiled = path.join(work, "tests");

function run(command, args, env = {}) {
  const result = spawnSync(command, args, { cwd: root, stdio: "inherit", env: { ...process.env, ...env } });
  if (result.status !== 0) process.exit(result.status ?? 1);
}

async function testFiles(folder) {
  const names = await readdir(path.join(root, "tests", folder));
  return names.filter((name) => name.endsWith(".test.ts")).map((name) => path.join(root, "tests", folder, name));
}

await rm(work, { recursive: true, force: true });
await buildPage(dist);
const fixtures = (await readdir(path.join(root, "tests", "browser"))).filter((name) => name.endsWith(".fixture.tsx"));
await esbuild.build({
  entryPoints: Object.fromEntries(fixtures.map((name) => [name.replace(".fixture.tsx", ""), path.join(root, "tests", "browser", name)])),
  outdir: path.join(dist, "fixture"),
  bundle: true,
  format: "iife",
  jsx: "automatic",
  jsxImportSource: "preact",
  logLevel: "error",
});
run(path.join(root, "node_modules", ".bin", "tsc"), ["--noEmit", "-p", "tsconfig.json"]);
const compiledRun = await esbuild.build({
  entryPoints: [...(await testFiles("unit")), ...(await testFiles("browser"))],
  outdir: compiled,
  outbase: path.join(root, "tests"),
  outExtension: { ".js": ".mjs" },
  bundle: true,
  platform: "node",
  format: "esm",
  packages: "external",
  jsx: "automatic",
  jsxImportSource: "preact",
  logLevel: "error",
  metafile: true,
});
const compiledTests = Object.keys(compiledRun.metafile.outputs).map((file) => path.resolve(root, file)).sort();
// The native record goldens (tests/unit/recordGoldens.test.ts) and the headless command runner
// (tests/unit/commandContract.test.ts); a relative path is taken from the repository's root.
const fromRepository = (name) => (process.env[name] ? { [name]: path.resolve(root, "..", process.env[name]) } : {});
run(process.execPath, ["--test", ...compiledTests], {
  LAUNCHER_TEST_DIST: dist,
  TZ: "America/Sao_Paulo",
  ...fromRepository("LAUNCHER_RECORD_GOLDENS"),
  ...fromRepository("LAUNCHER_HEADLESS"),
});
