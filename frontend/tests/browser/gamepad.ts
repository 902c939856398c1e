// A stubbed game controller for the browser tests: a standard pad that a test presses through window.__pad.
import type { Page } from "playwright-core";

/** Runs in the page before its script: the page sees one standard pad whose buttons the test sets. */
export const stubGamepad = () => {
  const pad = { index: 0, id: "Pad", mapping: "standard", connected: true, axes: [0, 0, 0, 0],
    buttons: Array.from({ length: 17 }, () => ({ pressed: false, value: 0 })) };
  Object.assign(window, { __pad: pad });
  Object.defineProperty(navigator, "getGamepads", { value: () => [pad], configurable: true });
};

/** Waits two animation frames: the poller has then read the pad's state at least once. */
export const frames = (page: Page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
