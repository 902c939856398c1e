// Spatial focus movement inside the current navigation scope (the open dialog, else the page).
import { focusAndReveal, inClosedSubtree } from "../ui/focus";
import type { Direction } from "./gamepadStep";

const CANDIDATES = "button:not([disabled]), input:not([disabled]), select:not([disabled]), a[href], details > summary";

export function navigationScope(): Element {
  const dialogs = document.querySelectorAll('[role="dialog"][data-state="open"]');
  return dialogs[dialogs.length - 1] ?? document.documentElement;
}

function isCandidate(element: HTMLElement): boolean {
  // A tab list keeps one Tab stop, but the directions reach every one of its tabs.
  if (element.tabIndex < 0 && element.getAttribute("role") !== "tab") return false;
  if (inClosedSubtree(element)) return false;
  const details = element.parentElement?.closest("details");
  return !details || details.open || (element.tagName === "SUMMARY" && element.parentElement === details);
}

interface Box { element: HTMLElement; rect: DOMRect }

/** The candidates with their boxes, read in one pass; an element without a layout box is not rendered. */
function candidateBoxes(scope: Element): Box[] {
  const boxes: Box[] = [];
  for (const element of scope.querySelectorAll<HTMLElement>(CANDIDATES)) {
    if (!isCandidate(element)) continue;
    const rects = element.getClientRects();
    if (rects.length > 0) boxes.push({ element, rect: rects.length === 1 ? rects[0]! : element.getBoundingClientRect() });
  }
  return boxes;
}

function best(current: DOMRect, set: Box[], direction: Direction): HTMLElement | null {
  const vertical = direction === "up" || direction === "down";
  const sign = direction === "down" || direction === "right" ? 1 : -1;
  const centre = (rect: DOMRect, main: boolean) =>
    main === vertical ? rect.top + rect.height / 2 : rect.left + rect.width / 2;
  const from = centre(current, true);
  const cross = centre(current, false);
  let winner: HTMLElement | null = null;
  let lowest = Infinity;
  for (const { element, rect } of set) {
    const distance = (centre(rect, true) - from) * sign;
    if (distance <= 1) continue;
    const [start, end] = vertical ? [rect.left, rect.right] : [rect.top, rect.bottom];
    const gap = cross < start ? start - cross : cross > end ? cross - end : 0;
    const score = distance + 4 * gap;
    if (score < lowest) {
      lowest = score;
      winner = element;
    }
  }
  return winner;
}

/** Moves the focus to the nearest candidate in the direction; all boxes are read in one pass before any write. */
export function moveFocus(direction: Direction): void {
  const scope = navigationScope();
  const boxes = candidateBoxes(scope);
  const focused = document.activeElement;
  const current = boxes.find((box) => box.element === focused);
  if (!current) {
    if (boxes[0]) focusAndReveal(boxes[0].element);
    return;
  }
  const others = boxes.filter((box) => box !== current);
  const among = (container: Element) => others.filter((box) => container.contains(box.element));
  let winner: HTMLElement | null = null;
  const hinted = current.element.closest<HTMLElement>(`[data-nav-${direction}]`);
  const next = hinted && scope.querySelector(hinted.getAttribute(`data-nav-${direction}`)!);
  if (hinted && next) winner = best(current.rect, among(hinted), direction) ?? best(current.rect, among(next), direction);
  winner ??= best(current.rect, others, direction);
  if (winner) focusAndReveal(winner);
}
