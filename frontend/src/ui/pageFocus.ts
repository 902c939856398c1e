// The page's one rule for the focus outside dialogs (a dialog keeps its own, Modal.tsx). A control that is busy
// keeps the focus: it is announced as disabled and ignores activation (`refusedWhile`), since a disabled button
// drops the focus to the page body. When a change takes the focused control away (removed, disabled), the focus
// moves to its nearest equivalent: the target its view names (`useFocusFallback`), else the control now at its
// place in its region of the page, else the first game, the search field "Buscar jogos" and the active rail
// button (`pageFallback`). A toggle's two faces are one element, so they keep it without any of this.
// An action that opens another view names what it opened for (`focusWhenShown`): the focus goes there once it
// shows, unless the user acts first.
import { type RefObject } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";
import { candidatesIn, focusAndReveal, inClosedSubtree, isCandidate } from "./focus";

export type FocusFinder = () => HTMLElement | null;

/** Marks a region of the page (a view's stage, the rail, the top bar…): the nearest control is sought inside it. */
const FOCUS_REGION = "data-focus-region";

/** Where the focused control sits: each ancestor up to its region, with the index of the branch that holds it. */
interface Place {
  element: HTMLElement;
  steps: { parent: Element; index: number }[];
  /** The targets named by the views around it, innermost first. */
  fallbacks: FocusFinder[];
}

const fallbacks = new WeakMap<Element, FocusFinder>();
let place: Place | null = null;
let pending: FocusFinder | null = null;

const dialogOpen = () => document.body.classList.contains("modal-open");
const rendered = (element: Element) => element.getClientRects().length > 0;

/** Holds the focus now: in the page, enabled and open to the focus. */
function holds(element: Element | null): element is HTMLElement {
  return element instanceof HTMLElement && element !== document.body && element.isConnected && !element.matches(":disabled")
    && !inClosedSubtree(element);
}

function placeOf(element: HTMLElement): Place {
  const steps: Place["steps"] = [];
  const named: FocusFinder[] = [];
  for (let node: Element = element; node.parentElement && !node.hasAttribute(FOCUS_REGION); node = node.parentElement) {
    steps.push({ parent: node.parentElement, index: Array.prototype.indexOf.call(node.parentElement.children, node) });
    const fallback = fallbacks.get(node.parentElement);
    if (fallback) named.push(fallback);
  }
  return { element, steps, fallbacks: named };
}

function takeable(root: Element, last: boolean): HTMLElement | null {
  const found = candidatesIn(root).filter((element) => isCandidate(element) && rendered(element));
  return (last ? found[found.length - 1] : found[0]) ?? null;
}

/**
 * The control now at the lost one's place: the first one from its branch's index on, else the last one before
 * it, at the deepest ancestor still in the page; then one ancestor up, never past its region.
 */
function nearest(lost: Place): HTMLElement | null {
  for (const { parent, index } of lost.steps) {
    if (!parent.isConnected) continue;
    const children = parent.children;
    for (let at = index; at < children.length; at += 1) {
      const found = takeable(children[at]!, false);
      if (found) return found;
    }
    for (let at = Math.min(index, children.length) - 1; at >= 0; at -= 1) {
      const found = takeable(children[at]!, true);
      if (found) return found;
    }
  }
  return null;
}

/** The end of every chain: the first game, else the search field "Buscar jogos", else the active rail button. */
export function pageFallback(): HTMLElement | null {
  const found = [".game-open", 'input[aria-label="Buscar jogos"]', ".app-rail .active"]
    .map((selector) => document.querySelector<HTMLElement>(selector))
    .find((element) => holds(element) && rendered(element));
  return found ?? null;
}

function recover(lost: Place): HTMLElement | null {
  for (const fallback of lost.fallbacks) {
    const found = fallback();
    if (found) return found;
  }
  return nearest(lost) ?? pageFallback();
}

/** After each change of the page: serve a pending request, follow the focused control, or recover a lost focus. */
function check(): void {
  if (dialogOpen()) return;
  const focused = document.activeElement;
  const requested = pending?.();
  if (requested && holds(requested) && rendered(requested)) {
    pending = null;
    if (requested !== focused) focusAndReveal(requested);
    return;
  }
  if (holds(focused)) {
    place = placeOf(focused);
    return;
  }
  const lost = place;
  place = null;
  // A press beside every control lets go of the focus: only a control that went away hands it on.
  if (!lost || (focused === document.body && holds(lost.element) && rendered(lost.element))) return;
  const target = recover(lost);
  if (target) focusAndReveal(target);
}

/** The user acted (a key, a press, a controller button): a pending request gives way. */
export function userActed(): void {
  pending = null;
}

/** An action that opens another view: the focus goes to what `find` answers once it shows. */
export function focusWhenShown(find: FocusFinder): void {
  pending = find;
}

/** Starts the rule for the page's life; answers its stop. */
export function startPageFocus(): () => void {
  const onFocusIn = (event: FocusEvent) => {
    if (!dialogOpen() && holds(event.target as Element)) place = placeOf(event.target as HTMLElement);
  };
  const observer = new MutationObserver(check);
  observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["disabled", "hidden", "inert", "open"] });
  document.addEventListener("focusin", onFocusIn);
  document.addEventListener("keydown", userActed, true);
  document.addEventListener("pointerdown", userActed, true);
  return () => {
    observer.disconnect();
    document.removeEventListener("focusin", onFocusIn);
    document.removeEventListener("keydown", userActed, true);
    document.removeEventListener("pointerdown", userActed, true);
    place = null;
    pending = null;
  };
}

/** A view's own target for a focus lost inside `root`; answering null leaves it to the page's rule. */
export function useFocusFallback(root: RefObject<Element | null>, fallback: FocusFinder): void {
  const latest = useRef(fallback);
  latest.current = fallback;
  useLayoutEffect(() => {
    const element = root.current!;
    fallbacks.set(element, () => latest.current());
    return () => void fallbacks.delete(element);
  }, []);
}

/**
 * A button refused while `refused`: announced as disabled and ignoring activation, but still holding the focus
 * (a disabled one would drop it). It keeps the disabled look (controls.css).
 */
export function refusedWhile<E extends Event>(refused: boolean, onClick: (event: E) => void) {
  return {
    "aria-disabled": refused || undefined,
    onClick: (event: E) => {
      if (!refused) onClick(event);
    },
  };
}
