// The focus walks. The controller walk: from the focused control of the open dialog (else the page's first
// control), each control reached is left once in each of the four directions with the pad's D-pad,
// breadth-first, through the page's own poller and focus move; then, under each tab strip, down from its tab and
// up from its panel's topmost control. The Tab walk: around the open dialog's Tab
// cycle, both ways, with the keys as the window's engine sends them. Both answer the controls they did not
// reach and the moves that left the focused control, with its focus ring, out of view.
import type { Page } from "playwright-core";

export interface WalkReport {
  start: string;
  reached: number;
  /** Visible focusable controls of the scope that no direction reached. */
  unreached: string[];
  /** Moves (and the start) after which the focused control or its ring was not wholly in view. */
  hidden: string[];
  /** Tab strips whose selected tab down does not enter its panel, or whose panel's topmost control up does not reach the tab. */
  panels: string[];
}

/** What the walks measure in the page, installed as window.__focusProbe by `focusProbe`. */
interface FocusProbe {
  /** The controls of the topmost open dialog, else of the body. */
  controls(): HTMLElement[];
  describe(element: Element): string;
  /** Why the control with its focus ring is not wholly in view, or null when it is. */
  cutOf(element: HTMLElement): string | null;
}
type ProbeScope = { __focusProbe: FocusProbe };

/**
 * Runs in the page before its script: must not refer to anything outside its own body.
 *
 * - Controls: every button, field, link, summary and element with a tab index in the scope that is not
 *   disabled, takes the focus by Tab (or is a tab of a tab list, reached by directions only), is rendered and
 *   visible, and lies neither in an inert or aria-hidden part nor in the hidden body of a closed <details>.
 *   A control drawn transparent until its card holds the focus (a favourite star) counts: it is there.
 * - In view: the control's box grown by its focus ring lies inside the window and inside every ancestor
 *   that clips it (1 px of slack).
 */
export const focusProbe = () => {
  type Box = { left: number; top: number; right: number; bottom: number };
  const isControl = (element: HTMLElement) => {
    if (element.matches(":disabled")) return false;
    if (element.tabIndex < 0 && element.getAttribute("role") !== "tab") return false;
    if (element.closest('[inert], [aria-hidden="true"]')) return false;
    const details = element.parentElement?.closest("details");
    if (details && !details.open && !(element.tagName === "SUMMARY" && element.parentElement === details)) return false;
    return element.getClientRects().length > 0 && getComputedStyle(element).visibility === "visible";
  };
  const probe: FocusProbe = {
    controls: () => {
      const dialogs = document.querySelectorAll('[role="dialog"][data-state="open"]');
      const scope = dialogs[dialogs.length - 1] ?? document.body;
      return Array.from(scope.querySelectorAll<HTMLElement>("button, input, select, textarea, a[href], summary, [tabindex]")).filter(isControl);
    },
    describe: (element) => {
      const name = element.getAttribute("aria-label") ?? element.textContent?.trim().replace(/\s+/g, " ").slice(0, 40);
      return `${element.tagName.toLowerCase()} "${name}"`;
    },
    cutOf: (element) => {
      const style = getComputedStyle(element);
      const ring = style.outlineStyle === "none" ? 0 : parseFloat(style.outlineWidth) + Math.max(0, parseFloat(style.outlineOffset));
      const rect = element.getBoundingClientRect();
      const box: Box = { left: rect.left - ring, top: rect.top - ring, right: rect.right + ring, bottom: rect.bottom + ring };
      const outside = (limit: Box): string[] => [
        ...(["left", "top"] as const).filter((side) => box[side] < limit[side] - 1),
        ...(["right", "bottom"] as const).filter((side) => box[side] > limit[side] + 1),
      ];
      const sides = outside({ left: 0, top: 0, right: innerWidth, bottom: innerHeight });
      if (sides.length) return `out of the window at the ${sides.join(" and ")}`;
      let position = style.position;
      for (let node = element.parentElement; node && position !== "fixed"; node = node.parentElement) {
        const own = getComputedStyle(node);
        // A static ancestor between an absolute box and its containing block does not clip it.
        if (position === "absolute" && own.position === "static") continue;
        position = own.position;
        const clipsX = own.overflowX !== "visible";
        const clipsY = own.overflowY !== "visible";
        if (!clipsX && !clipsY) continue;
        const outer = node.getBoundingClientRect();
        const left = outer.left + node.clientLeft;
        const top = outer.top + node.clientTop;
        const cut = outside({
          left: clipsX ? left : -Infinity, right: clipsX ? left + node.clientWidth : Infinity,
          top: clipsY ? top : -Infinity, bottom: clipsY ? top + node.clientHeight : Infinity,
        });
        if (cut.length) return `cut by ${node.tagName.toLowerCase()}.${node.classList[0] ?? ""} at the ${cut.join(" and ")}`;
      }
      return null;
    },
  };
  Object.assign(window, { __focusProbe: probe });
};

/**
 * Runs inside the page, with the focus probe, the stubbed pad and the frame driver of ./gamepad: must not
 * refer to anything outside its own body. Each control is left with the scrolling it had when it was first
 * reached.
 */
export function walkDirections(): WalkReport {
  type Scroll = [number, number][];
  const probe = (window as unknown as ProbeScope).__focusProbe;
  const pad = (window as unknown as { __pad: { buttons: { pressed: boolean }[] } }).__pad;
  const runFrames = (window as unknown as { __runFrames: () => void }).__runFrames;
  const DIRECTIONS: [string, number][] = [["up", 12], ["down", 13], ["left", 14], ["right", 15]];
  const controls = probe.controls();

  // The scrolled boxes that hold a control, and the window's own.
  const scrollers = new Set<Element>([document.scrollingElement!]);
  for (const control of controls) {
    for (let node = control.parentElement; node; node = node.parentElement) {
      const style = getComputedStyle(node);
      if (style.overflowX !== "visible" || style.overflowY !== "visible") scrollers.add(node);
    }
  }
  const scrolled = Array.from(scrollers);
  const snapshot = (): Scroll => scrolled.map((element) => [element.scrollLeft, element.scrollTop]);
  const restore = (scroll: Scroll) => scrolled.forEach((element, index) => {
    element.scrollLeft = scroll[index]![0];
    element.scrollTop = scroll[index]![1];
  });

  const press = (button: number) => {
    pad.buttons[button]!.pressed = true;
    runFrames();
    pad.buttons[button]!.pressed = false;
    runFrames();
  };

  const focused = document.activeElement;
  const start = focused instanceof HTMLElement && controls.includes(focused) ? focused : controls[0]!;
  if (start !== focused) {
    start.focus({ preventScroll: true });
    start.scrollIntoView({ block: "nearest", inline: "nearest" });
  }
  const hidden: string[] = [];
  const startCut = probe.cutOf(start);
  if (startCut) hidden.push(`${probe.describe(start)} at the start: ${startCut}`);
  const reached = new Map<HTMLElement, Scroll>([[start, snapshot()]]);
  const queue = [start];
  while (queue.length > 0) {
    const from = queue.shift()!;
    for (const [direction, button] of DIRECTIONS) {
      restore(reached.get(from)!);
      from.focus({ preventScroll: true });
      press(button);
      const to = document.activeElement;
      if (!(to instanceof HTMLElement) || reached.has(to)) continue;
      reached.set(to, snapshot());
      queue.push(to);
      const cut = probe.cutOf(to);
      if (cut) hidden.push(`${direction} from ${probe.describe(from)} to ${probe.describe(to)}: ${cut}`);
    }
  }
  const unreached = controls.filter((control) => !reached.has(control)).map(probe.describe);

  // Down from a selected tab enters its panel; up from the panel's topmost control comes back to the tab, each
  // from the scrolling the walk started with.
  const panels: string[] = [];
  const startScroll = reached.get(start)!;
  const top = (control: HTMLElement) => control.getBoundingClientRect().top;
  for (const tab of Array.from(document.querySelectorAll<HTMLElement>('[role="tab"][aria-selected="true"]'))) {
    const panel = document.getElementById(tab.getAttribute("aria-controls") ?? "");
    restore(startScroll);
    const first = controls.filter((control) => panel?.contains(control))
      .reduce<HTMLElement | null>((highest, control) => (highest && top(highest) <= top(control) ? highest : control), null);
    if (!panel || !first || !controls.includes(tab)) continue;
    tab.focus({ preventScroll: true });
    press(13);
    if (!panel.contains(document.activeElement)) panels.push(`down from the tab ${probe.describe(tab)} goes to ${probe.describe(document.activeElement!)}`);
    restore(startScroll);
    first.focus({ preventScroll: true });
    press(12);
    if (document.activeElement !== tab) panels.push(`up from ${probe.describe(first)} goes to ${probe.describe(document.activeElement!)}, not to its tab`);
  }
  return { start: probe.describe(start), reached: reached.size, unreached, hidden, panels };
}

/** Where the focus is: its index among the controls (-1 outside them), with its ring and what cuts it. */
const focusStop = () => {
  const probe = (window as unknown as ProbeScope).__focusProbe;
  const controls = probe.controls();
  const focused = (document.activeElement ?? document.body) as HTMLElement;
  const index = controls.indexOf(focused);
  const style = getComputedStyle(focused);
  return {
    index,
    name: probe.describe(focused),
    names: controls.map(probe.describe),
    ring: style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2,
    cut: index < 0 ? null : probe.cutOf(focused),
  };
};

/**
 * The Tab walk of the open dialog, with the focus probe: from the focused control, Tab as many times as the
 * dialog has controls, then Shift+Tab as many. Each press must move the focus to another control of the
 * dialog, drawn with its ring and wholly in view, and each way must reach every control. Shift+Tab is sent
 * as WebKitGTK, the window's engine, sends it: as "Unidentified", with "Tab" as its code. Answers the faults.
 */
export async function walkTabs(page: Page): Promise<string[]> {
  const cdp = await page.context().newCDPSession(page);
  const shiftTab = async () => {
    for (const type of ["rawKeyDown", "keyUp"] as const) {
      await cdp.send("Input.dispatchKeyEvent", { type, modifiers: 8, key: "Unidentified", code: "Tab", windowsVirtualKeyCode: 9 });
    }
  };
  const oneWay = async (key: string, pressKey: () => Promise<void>): Promise<string[]> => {
    const faults: string[] = [];
    let from = await page.evaluate(focusStop);
    const reached = new Set<number>();
    for (let step = 0; step < from.names.length; step += 1) {
      await pressKey();
      const to = await page.evaluate(focusStop);
      const move = `${key} from ${from.name} to ${to.name}`;
      if (to.index < 0) return [...faults, `${move}: not a control of the dialog`];
      if (to.index === from.index) return [...faults, `${key} from ${from.name}: the focus stays`];
      if (!to.ring) faults.push(`${move}: no focus ring`);
      if (to.cut) faults.push(`${move}: ${to.cut}`);
      reached.add(to.index);
      from = to;
    }
    const missed = from.names.filter((_, index) => !reached.has(index));
    return missed.length ? [...faults, `${key} never reaches ${missed.join(", ")}`] : faults;
  };
  try {
    return [...await oneWay("Tab", () => page.keyboard.press("Tab")), ...await oneWay("Shift+Tab", shiftTab)];
  } finally {
    await cdp.detach();
  }
}
