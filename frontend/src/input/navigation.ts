// Spatial focus movement inside the current navigation scope (the open dialog, else the page).
import { focusAndReveal } from "../ui/focus";
import type { Direction } from "./gamepadStep";

const CANDIDATES = "button:not([disabled]), input:not([disabled]), select:not([disabled]), a[href], details > summary";

export function navigationScope(): Element {
  const dialogs = document.querySelectorAll('[role="dialog"][data-state="open"]');
  return dialogs[dialogs.length - 1] ?? document.documentElement;
}

function isCandidate(element: HTMLElement): boolean {
  if (element.tabIndex < 0 || element.getClientRects().length === 0) return false;
  if (element.closest('[inert], [aria-hidden="true"]')) return false;
  const details = element.parentElement?.closest("details");
  return !details || details.open || (element.tagName === "SUMMARY" && element.parentElement === details);
}

export function candidates(scope: Element): HTMLElement[] {
  return Array.from(scope.querySelectorAll<HTMLElement>(CANDIDATES)).filter(isCandidate);
}

interface Box { element: HTMLElement; rect: DOMRect }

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
  const all = candidates(scope);
  const focused = document.activeElement as HTMLElement | null;
  const current = focused && all.includes(focused) ? focused : null;
  if (!current) {
    if (all[0]) focusAndReveal(all[0]);
    return;
  }
  const boxes: Box[] = all.map((element) => ({ element, rect: element.getBoundingClientRect() }));
  const currentRect = current.getBoundingClientRect();
  const among = (container: Element) => boxes.filter((box) => box.element !== current && container.contains(box.element));
  let winner: HTMLElement | null = null;
  const hinted = current.closest<HTMLElement>(`[data-nav-${direction}]`);
  const next = hinted && scope.querySelector(hinted.getAttribute(`data-nav-${direction}`)!);
  if (hinted && next) winner = best(currentRect, among(hinted), direction) ?? best(currentRect, among(next), direction);
  winner ??= best(currentRect, boxes.filter((box) => box.element !== current), direction);
  if (winner) focusAndReveal(winner);
}
