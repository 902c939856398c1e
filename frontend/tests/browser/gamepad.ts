// A stubbed game controller for the browser tests: a standard pad that a test presses through window.__pad.
import type { Page } from "playwright-core";

/** Runs in the page before its script: the page sees one standard pad whose buttons the test sets. */
export const stubGamepad = () => {
  const pad = { index: 0, id: "Pad", mapping: "standard", connected: true, axes: [0, 0, 0, 0],
    buttons: Array.from({ length: 17 }, () => ({ pressed: false, value: 0 })) };
  Object.assign(window, { __pad: pad });
  Object.defineProperty(navigator, "getGamepads", { value: () => [pad], configurable: true });
};

/**
 * Runs in the page before its script, after stubGamepad: animation frames come as usual, and
 * window.__runFrames() runs the waiting ones at once, so a walk presses and lets go of the pad's buttons
 * through the page's own poller without waiting for real frames.
 */
export const frameDriver = () => {
  const real = window.requestAnimationFrame.bind(window);
  const waiting = new Map<number, FrameRequestCallback>();
  let last = 0;
  const run = (id: number, time: number) => {
    const callback = waiting.get(id);
    waiting.delete(id);
    callback?.(time);
  };
  window.requestAnimationFrame = (callback) => {
    const id = ++last;
    waiting.set(id, callback);
    real((time) => run(id, time));
    return id;
  };
  window.cancelAnimationFrame = (id) => void waiting.delete(id);
  Object.assign(window, {
    __runFrames: () => {
      const now = performance.now();
      for (const id of Array.from(waiting.keys())) run(id, now);
    },
  });
};

/** Waits two animation frames: the poller has then read the pad's state at least once. */
export const frames = (page: Page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

/**
 * Presses one of the pad's buttons for one frame of the page's poller, then waits for the frame that reads
 * it let go. The poller asked for its frame before this press, so it reads the button first; the button is
 * let go within that same frame, so no later frame sees it held, however long frames take on a loaded
 * machine (a direction held past its delay repeats).
 */
export async function press(page: Page, button: number) {
  await page.evaluate((index) => new Promise<void>((resolve) => {
    const pad = (window as unknown as { __pad: { buttons: { pressed: boolean }[] } }).__pad;
    pad.buttons[index]!.pressed = true;
    requestAnimationFrame(() => {
      pad.buttons[index]!.pressed = false;
      requestAnimationFrame(() => resolve());
    });
  }), button);
}
