// The controller walk: from the focused control of the open dialog (else the page's first control), each
// control reached is left once in each of the four directions with the pad's D-pad, breadth-first, through
// the page's own poller and focus move. It answers the controls no direction reached and the moves that left
// the focused control, with its focus ring, out of view.

export interface WalkReport {
  start: string;
  reached: number;
  /** Visible focusable controls of the scope that no direction reached. */
  unreached: string[];
  /** Moves (and the start) after which the focused control or its ring was not wholly in view. */
  hidden: string[];
}

/**
 * Runs inside the page, with the stubbed pad and the frame driver of ./gamepad: must not refer to anything
 * outside its own body.
 *
 * - Scope: the topmost open dialog, else the body.
 * - Controls: every button, field, link, summary and element with a tab index in the scope that is not
 *   disabled, takes the focus by Tab (or is a tab of a tab list, reached by directions only), is rendered and
 *   visible, and lies neither in an inert or aria-hidden part nor in the hidden body of a closed <details>.
 *   A control drawn transparent until its card holds the focus (a favourite star) counts: it is there.
 * - Each control is left with the scrolling it had when it was first reached.
 * - In view: the control's box grown by its focus ring lies inside the window and inside every ancestor
 *   that clips it (1 px of slack).
 */
export function walkDirections(): WalkReport {
  type Scroll = [number, number][];
  type Box = { left: number; top: number; right: number; bottom: number };
  const pad = (window as unknown as { __pad: { buttons: { pressed: boolean }[] } }).__pad;
  const runFrames = (window as unknown as { __runFrames: () => void }).__runFrames;
  const DIRECTIONS: [string, number][] = [["up", 12], ["down", 13], ["left", 14], ["right", 15]];

  const dialogs = document.querySelectorAll('[role="dialog"][data-state="open"]');
  const scope = dialogs[dialogs.length - 1] ?? document.body;
  const describe = (element: Element) => {
    const name = element.getAttribute("aria-label") ?? element.textContent?.trim().replace(/\s+/g, " ").slice(0, 40);
    return `${element.tagName.toLowerCase()} "${name}"`;
  };
  const isControl = (element: HTMLElement) => {
    if (element.matches(":disabled")) return false;
    if (element.tabIndex < 0 && element.getAttribute("role") !== "tab") return false;
    if (element.closest('[inert], [aria-hidden="true"]')) return false;
    const details = element.parentElement?.closest("details");
    if (details && !details.open && !(element.tagName === "SUMMARY" && element.parentElement === details)) return false;
    return element.getClientRects().length > 0 && getComputedStyle(element).visibility === "visible";
  };
  const controls = Array.from(scope.querySelectorAll<HTMLElement>("button, input, select, textarea, a[href], summary, [tabindex]"))
    .filter(isControl);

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

  /** Why the control with its ring is not wholly in view, or null when it is. */
  const cutOf = (element: HTMLElement): string | null => {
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
  };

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
  const startCut = cutOf(start);
  if (startCut) hidden.push(`${describe(start)} at the start: ${startCut}`);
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
      const cut = cutOf(to);
      if (cut) hidden.push(`${direction} from ${describe(from)} to ${describe(to)}: ${cut}`);
    }
  }
  const unreached = controls.filter((control) => !reached.has(control)).map(describe);
  return { start: describe(start), reached: reached.size, unreached, hidden };
}
