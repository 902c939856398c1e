// Spatial focus movement inside the current navigation scope (the open dialog, else the page).
import { FOCUS_CANDIDATES as CANDIDATES, candidatesIn, focusAndReveal, isCandidate } from "../ui/focus";
import type { Direction } from "./gamepadStep";

/**
 * Marks a long list whose children (its rows) are rendered top to bottom in document order. A move reads
 * only the boxes of the rows in view, of one more row on either side and of the focus's row and its
 * neighbours, not every row's box on every key: a row farther away is no move's target.
 */
const ROWS = "data-nav-rows";

export function navigationScope(): Element {
  const dialogs = document.querySelectorAll('[role="dialog"][data-state="open"]');
  return dialogs[dialogs.length - 1] ?? document.documentElement;
}

/** The element's box when it is a candidate; an element without a layout box is not rendered. */
function boxOf(element: HTMLElement): DOMRect | null {
  if (!isCandidate(element)) return null;
  const rects = element.getClientRects();
  if (rects.length === 0) return null;
  return rects.length === 1 ? rects[0]! : element.getBoundingClientRect();
}

/** The subtree's candidates in document order, with each list of rows in its place unopened. */
function parts(root: Element): Element[] {
  if (root.hasAttribute(ROWS)) return [root];
  const found: Element[] = root.matches(CANDIDATES) ? [root] : [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT, (node) => {
    const element = node as Element;
    const rows = element.hasAttribute(ROWS);
    if (rows || element.matches(CANDIDATES)) found.push(element);
    return rows ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_SKIP;
  });
  walker.nextNode(); // The filter accepts nothing, so this one call visits the whole subtree.
  return found;
}

function firstCandidate(root: Element): HTMLElement | null {
  for (const part of parts(root)) {
    const elements = part.hasAttribute(ROWS) ? Array.from(part.children).flatMap(candidatesIn) : [part as HTMLElement];
    const found = elements.find((element) => boxOf(element) !== null);
    if (found) return found;
  }
  return null;
}

const clamp = (value: number, low: number, high: number) => Math.min(Math.max(value, low), high);

/**
 * A candidate's box as the focus sees it: cut to the shown part of each scroll container it lies in that does
 * not hold the focus too, down to a line on that container's edge when scrolled out of it. A list scrolled
 * aside is entered at what it shows, and its hidden items do not stand in for the controls beside it; in the
 * focus's own scroll containers boxes stay whole, so a move goes on into what is scrolled out of view.
 */
class ShownBoxes {
  private readonly ports = new Map<Element, DOMRect | null>();
  private readonly around = new Set<Element>();

  constructor(focused: Element) {
    for (let node: Element | null = focused; node; node = node.parentElement) this.around.add(node);
  }

  /** The shown box of a scroll container's content, or null for an element that does not clip it. */
  private port(element: Element): DOMRect | null {
    let port = this.ports.get(element);
    if (port === undefined) {
      const style = getComputedStyle(element);
      const outer = style.overflowX !== "visible" || style.overflowY !== "visible" ? element.getBoundingClientRect() : null;
      port = outer && new DOMRect(outer.left + element.clientLeft, outer.top + element.clientTop, element.clientWidth, element.clientHeight);
      this.ports.set(element, port);
    }
    return port;
  }

  of(element: HTMLElement, rect: DOMRect): DOMRect {
    let box = rect;
    for (let node = element.parentElement; node && !this.around.has(node); node = node.parentElement) {
      const port = this.port(node);
      if (!port) continue;
      const left = clamp(box.left, port.left, port.right);
      const top = clamp(box.top, port.top, port.bottom);
      box = new DOMRect(left, top, clamp(box.right, port.left, port.right) - left, clamp(box.bottom, port.top, port.bottom) - top);
    }
    return box;
  }
}

/** The lowest score wins; equal scores go to the earlier element in document order. */
class Race {
  winner: HTMLElement | null = null;
  private lowest = Infinity;
  private readonly vertical: boolean;
  private readonly sign: number;
  private readonly from: number;
  private readonly cross: number;

  constructor(current: DOMRect, direction: Direction, private readonly shown: ShownBoxes) {
    this.vertical = direction === "up" || direction === "down";
    this.sign = direction === "down" || direction === "right" ? 1 : -1;
    this.from = this.centre(current, true);
    this.cross = this.centre(current, false);
  }

  private centre(rect: DOMRect, main: boolean): number {
    return main === this.vertical ? rect.top + rect.height / 2 : rect.left + rect.width / 2;
  }

  enter(element: HTMLElement): void {
    const whole = boxOf(element);
    if (!whole) return;
    const rect = this.shown.of(element, whole);
    const distance = (this.centre(rect, true) - this.from) * this.sign;
    if (distance <= 1) return;
    const [start, end] = this.vertical ? [rect.left, rect.right] : [rect.top, rect.bottom];
    const gap = this.cross < start ? start - this.cross : this.cross > end ? this.cross - end : 0;
    const score = distance + 4 * gap;
    const earlier = () => (element.compareDocumentPosition(this.winner!) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
    if (score < this.lowest || (score === this.lowest && earlier())) {
      this.lowest = score;
      this.winner = element;
    }
  }
}

/** The index of the first row whose box reaches down to y (rows are in order, see ROWS). */
function firstRowReaching(rows: HTMLCollection, y: number): number {
  let low = 0;
  let high = rows.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (rows[middle]!.getBoundingClientRect().bottom < y) low = middle + 1;
    else high = middle;
  }
  return low;
}

/** The rows of a list that a move may reach: those in view with one more on either side, and the focus's row with its neighbours. */
function reachableRows(list: Element, focused: Element): Element[] {
  const rows = list.children;
  if (rows.length === 0 || list.getClientRects().length === 0) return [];
  const indexes = new Set<number>();
  const add = (from: number, to: number) => {
    for (let index = Math.max(0, from); index <= Math.min(rows.length - 1, to); index += 1) indexes.add(index);
  };
  add(firstRowReaching(rows, 0) - 1, firstRowReaching(rows, window.innerHeight) + 1);
  let row: Element | null = focused;
  while (row && row.parentElement !== list) row = row.parentElement;
  if (row) {
    const own = Array.prototype.indexOf.call(rows, row);
    add(own - 1, own + 1);
  }
  return Array.from(indexes, (index) => rows[index]!);
}

function winnerIn(root: Element, focused: HTMLElement, current: DOMRect, direction: Direction): HTMLElement | null {
  const race = new Race(current, direction, new ShownBoxes(focused));
  for (const part of parts(root)) {
    const elements = part.hasAttribute(ROWS) ? reachableRows(part, focused).flatMap(candidatesIn) : [part as HTMLElement];
    for (const element of elements) race.enter(element);
  }
  return race.winner;
}

/** Moves the focus to the nearest candidate in the direction; all boxes are read before any write. */
export function moveFocus(direction: Direction): void {
  const scope = navigationScope();
  const focused = document.activeElement;
  const current = focused instanceof HTMLElement && scope.contains(focused) && focused.matches(CANDIDATES) ? boxOf(focused) : null;
  if (!current) {
    const first = firstCandidate(scope);
    if (first) focusAndReveal(first);
    return;
  }
  const among = (root: Element) => winnerIn(root, focused as HTMLElement, current, direction);
  const hinted = focused!.closest(`[data-nav-${direction}]`);
  const next = hinted && scope.querySelector(hinted.getAttribute(`data-nav-${direction}`)!);
  const winner = (hinted && next && (among(hinted) ?? among(next))) || among(scope);
  if (winner) focusAndReveal(winner);
}
