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

/** Presses one of the pad's buttons and lets it go, each for two frames. */
export async function press(page: Page, button: number) {
  for (const pressed of [true, false]) {
    await page.evaluate(([index, down]) => {
      (window as unknown as { __pad: { buttons: { pressed: boolean }[] } }).__pad.buttons[index as number]!.pressed = down as boolean;
    }, [button, pressed] as const);
    await frames(page);
  }
}
