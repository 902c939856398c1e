// Bundles the page into exactly three files: <outdir>/index.html, <outdir>/assets/index-<hash>.css and
// <outdir>/assets/index-<hash>.js. Usage: node scripts/build.mjs [outdir] (or LAUNCHER_FRONTEND_OUT);
// the default outdir is dist/.
import { createHash } from "node:crypto";
import { mkdir, readdir, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";

const root = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const GENERATED_ASSET = /^index-[A-Za-z0-9_-]+\.(js|css)$/;

async function bundle(entry, options = {}) {
  const result = await esbuild.build({
    entryPoints: [path.join(root, entry)],
    bundle: true,
    minify: true,
    write: false,
    target: ["es2020", "chrome100", "safari15"],
    logLevel: "error",
    ...options,
  });
  return result.outputFiles[0].contents;
}

function hashedName(contents, extension) {
  const digest = createHash("sha256").update(contents).digest("base64url").slice(0, 8);
  return `index-${digest}.${extension}`;
}

// The script is a classic one in <head>, not a module: it runs before <body> is parsed, so the theme is
// on the document before anything can be painted. It draws the root once the document is parsed.
function page(scriptName, styleName) {
  return [
    "<!doctype html>",
    '<html lang="pt-BR">',
    "<head>",
    '<meta charset="UTF-8">',
    '<meta name="viewport" content="width=device-width, initial-scale=1.0">',
    "<title>Launcher</title>",
    `<link rel="stylesheet" crossorigin href="/assets/${styleName}">`,
    `<script crossorigin src="/assets/${scriptName}"></script>`,
    "</head>",
    '<body><div id="root"></div></body>',
    "</html>",
    "",
  ].join("\n");
}

export async function buildPage(outdir) {
  const [script, style] = await Promise.all([
    bundle("src/main.tsx", { format: "iife", jsx: "automatic", jsxImportSource: "preact" }),
    bundle("src/styles/index.css", { loader: { ".css": "css" } }),
  ]);
  const scriptName = hashedName(script, "js");
  const styleName = hashedName(style, "css");
  const assets = path.join(outdir, "assets");
  await mkdir(assets, { recursive: true });
  for (const name of await readdir(assets)) {
    if (GENERATED_ASSET.test(name)) await rm(path.join(assets, name));
  }
  await Promise.all([
    writeFile(path.join(assets, scriptName), script),
    writeFile(path.join(assets, styleName), style),
    writeFile(path.join(outdir, "index.html"), page(scriptName, styleName)),
  ]);
  return { scriptName, styleName };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const outdir = path.resolve(process.argv[2] ?? process.env.LAUNCHER_FRONTEND_OUT ?? path.join(root, "dist"));
  const { scriptName, styleName } = await buildPage(outdir);
  console.log(`${outdir}: index.html, assets/${styleName}, assets/${scriptName}`);
}
