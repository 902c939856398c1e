/** Focuses without letting the browser scroll, then scrolls the element into view by the least amount. */
export function focusAndReveal(element: HTMLElement): void {
  element.focus({ preventScroll: true });
  element.scrollIntoView({ block: "nearest", inline: "nearest" });
}
