/** Focuses without letting the browser scroll, then scrolls the element into view by the least amount. */
export function focusAndReveal(element: HTMLElement): void {
  element.focus({ preventScroll: true });
  element.scrollIntoView({ block: "nearest", inline: "nearest" });
}

/** Inside a subtree that neither the focus nor assistive technology may enter. */
export function inClosedSubtree(element: Element): boolean {
  return element.closest('[inert], [aria-hidden="true"]') !== null;
}
