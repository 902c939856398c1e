// The page's modal dialog: focus moves in and cycles inside, the rest of the page is inert, Escape or a
// plain press outside closes it, and on closing the focus goes back to the opener or a named target.
import { createPortal, type ComponentChildren } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { inClosedSubtree } from "./focus";

const FOCUSABLE = "button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href], [tabindex]";

/** Open layers, oldest first: only the newest stays live, the page and older layers turn inert. */
const layers: HTMLElement[] = [];

function applyLayers(): void {
  const top = layers[layers.length - 1];
  for (const child of Array.from(document.body.children)) {
    if (child instanceof HTMLElement && child.tagName !== "SCRIPT") child.inert = top !== undefined && child !== top;
  }
  document.body.classList.toggle("modal-open", top !== undefined);
}

/** The dialog's Tab stops: no element taken out of the tab order, inert, hidden or not rendered. */
export function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((element) =>
    element.tabIndex >= 0 && !inClosedSubtree(element) && element.getClientRects().length > 0);
}

interface Props {
  labelledBy: string;
  describedBy?: string;
  onClose: () => void;
  /** Where the focus goes on closing, instead of the element that had it at opening. */
  returnFocus?: () => HTMLElement | null;
  class?: string;
  children: ComponentChildren;
}

export function Modal(props: Props) {
  const [host] = useState(() => document.createElement("div"));
  const dialog = useRef<HTMLDivElement>(null);
  const latest = useRef(props);
  latest.current = props;

  useLayoutEffect(() => {
    const opener = document.activeElement as HTMLElement | null;
    document.body.append(host);
    layers.push(host);
    applyLayers();
    const first = focusables(dialog.current!)[0] ?? dialog.current!;
    first.focus({ preventScroll: true });
    return () => {
      layers.splice(layers.indexOf(host), 1);
      host.remove();
      applyLayers();
      const target = latest.current.returnFocus ? latest.current.returnFocus() : opener;
      if (target?.isConnected) target.focus({ preventScroll: true });
    };
  }, []);

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.defaultPrevented) return;
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      latest.current.onClose();
    } else if (event.key === "Tab") {
      const items = focusables(dialog.current!);
      if (items.length === 0) return;
      const index = items.indexOf(document.activeElement as HTMLElement);
      const next = event.shiftKey ? (index <= 0 ? items.length - 1 : index - 1) : (index + 1) % items.length;
      event.preventDefault();
      items[next]!.focus();
    }
  };

  const onBackdropDown = (event: PointerEvent) => {
    if (event.target !== event.currentTarget || event.button !== 0 || event.ctrlKey) return;
    props.onClose();
  };

  return createPortal(
    <div class="modal-backdrop" onPointerDown={onBackdropDown}>
      <div
        ref={dialog}
        role="dialog"
        aria-modal="true"
        data-state="open"
        aria-labelledby={props.labelledBy}
        aria-describedby={props.describedBy}
        tabIndex={-1}
        class={`modal ${props.class ?? ""}`}
        onKeyDown={onKeyDown}
      >
        {props.children}
      </div>
    </div>,
    host,
  );
}
