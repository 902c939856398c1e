import { render } from "preact";
import { bindingsStore } from "./bindings";
import { inShell } from "./bridge";
import { App, Standalone } from "./shell/App";
import { consoleWarn, pageStore } from "./storage";
import { applyTheme, readTheme } from "./theme";

// This script runs in <head>, before <body> exists: the palette is on the document before any paint.
const theme = readTheme(pageStore(), consoleWarn);
applyTheme(theme);
if (inShell) bindingsStore();

function draw() {
  const root = document.getElementById("root")!;
  render(inShell ? <App initialTheme={theme} /> : <Standalone />, root);
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", draw, { once: true });
else draw();
