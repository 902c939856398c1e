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
 * A press of Tab, with or without Shift. WebKitGTK, the window's engine, names Shift+Tab (GTK's ISO_Left_Tab)
 * "Unidentified" and keeps "Tab" as its code only.
 */
export function isTabKey(event: KeyboardEvent): boolean {
  return event.key === "Tab" || (event.key === "Unidentified" && event.code === "Tab");
}
