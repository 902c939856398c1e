/** Scrolls the element into view by the least amount; the focus rule's scroll margin brings its ring along. */
export function reveal(element: HTMLElement): void {
  element.scrollIntoView({ block: "nearest", inline: "nearest" });
}

/** Focuses without letting the browser scroll, then reveals the element. */
export function focusAndReveal(element: HTMLElement): void {
  element.focus({ preventScroll: true });
  reveal(element);
}

/** Inside a subtree that neither the focus nor assistive technology may enter. */
export function inClosedSubtree(element: Element): boolean {
  return element.closest('[inert], [aria-hidden="true"]') !== null;
}

/**
 * What the focus moves to: enabled buttons, fields and selects, links and the summaries of details. A control
 * merely announced as disabled (`aria-disabled`) stays one: a busy button keeps the focus.
 */
export const FOCUS_CANDIDATES = "button:not([disabled]), input:not([disabled]), select:not([disabled]), a[href], details > summary";

/** The element itself when it matches FOCUS_CANDIDATES, then its matching descendants, in document order. */
export function candidatesIn(element: Element): HTMLElement[] {
  const inside = Array.from(element.querySelectorAll<HTMLElement>(FOCUS_CANDIDATES));
  return element.matches(FOCUS_CANDIDATES) ? [element as HTMLElement, ...inside] : inside;
}

/** A match of FOCUS_CANDIDATES that the focus may take: in the focus order, open to it and not in a closed details. */
export function isCandidate(element: HTMLElement): boolean {
  // A tab list keeps one Tab stop, but the directions reach every one of its tabs.
  if (element.tabIndex < 0 && element.getAttribute("role") !== "tab") return false;
  if (inClosedSubtree(element)) return false;
  const details = element.parentElement?.closest("details");
  return !details || details.open || (element.tagName === "SUMMARY" && element.parentElement === details);
}

/**
 * A press of Tab, with or without Shift. WebKitGTK, the window's engine, names Shift+Tab (GTK's ISO_Left_Tab)
 * "Unidentified" and keeps "Tab" as its code only.
 */
export function isTabKey(event: KeyboardEvent): boolean {
  return event.key === "Tab" || (event.key === "Unidentified" && event.code === "Tab");
}
