// The page's modal dialog: focus moves in and cycles inside, the rest of the page is inert, Escape or a
// plain press outside closes it, and on closing the focus goes back to the opener or a named target, else
// where the page's rule puts it (pageFocus.ts).
// The focus never drops out of the open dialog: when the focused control goes away (removed or disabled),
// the dialog's primary action takes it, else the dialog itself, which hands it to the next primary action
// that shows up ("Instalar jogo" becomes "Na fila · Ver download", "Desinstalar jogo" ends in "Instalar jogo").
// A primary action that shows up after the opening (the game's, once its state has loaded) also takes the
// focus from the control the dialog gave it, as long as the user has not acted in the dialog.
import { createPortal, type ComponentChildren } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { focusAndReveal, inClosedSubtree, isTabKey, reveal } from "./focus";
import { pageFallback } from "./pageFocus";

const FOCUSABLE = "button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href], [tabindex]";

/** The dialog's main action of the moment, marked by its view (`data-primary-action`). */
const PRIMARY_ACTION = "[data-primary-action]";

interface Layer {
  host: HTMLElement;
  dialog: HTMLElement;
  /** The control focused on opening while no primary action was there, until the user acts in the dialog. */
  first: Element | null;
}

/** Open layers, oldest first: only the newest stays live, the page and older layers turn inert. */
const layers: Layer[] = [];

/** The user's own acts in a dialog: after one, a primary action that shows up leaves the focus alone. */
const USER_ACTS = ["keydown", "pointerdown", "click", "focusin"] as const;

function applyLayers(): void {
  const top = layers[layers.length - 1];
  for (const child of Array.from(document.body.children)) {
    if (child instanceof HTMLElement && child.tagName !== "SCRIPT") child.inert = top !== undefined && child !== top.host;
  }
  document.body.classList.toggle("modal-open", top !== undefined);
}

/** The dialog's Tab stops: no element taken out of the tab order, inert, hidden or not rendered. */
export function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((element) =>
    element.tabIndex >= 0 && !inClosedSubtree(element) && element.getClientRects().length > 0);
}

/**
 * Keeps the focus in the dialog on top: on a control still there and enabled, else as the header says; a
 * control that keeps it stays in view as the content around it changes (a game state that arrives). The
 * control the dialog focused on opening keeps it only until a primary action shows.
 */
function keepFocusIn(layer: Layer): void {
  const { dialog } = layer;
  const focused = document.activeElement;
  const holds = focused instanceof HTMLElement && focused !== dialog && dialog.contains(focused)
    && !focused.matches(":disabled") && focused.getClientRects().length > 0;
  if (holds && focused !== layer.first) {
    reveal(focused);
    return;
  }
  const primary = focusables(dialog).find((element) => element.matches(PRIMARY_ACTION));
  if (primary) {
    layer.first = null;
    focusAndReveal(primary);
  } else if (holds) reveal(focused);
  else if (focused !== dialog) focusAndReveal(dialog);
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
    const layer: Layer = { host, dialog: dialog.current!, first: null };
    document.body.append(host);
    layers.push(layer);
    applyLayers();
    const items = focusables(layer.dialog);
    focusAndReveal(items[0] ?? layer.dialog);
    if (!items.some((element) => element.matches(PRIMARY_ACTION))) layer.first = document.activeElement;
    const acted = () => {
      layer.first = null;
    };
    for (const type of USER_ACTS) layer.dialog.addEventListener(type, acted, true);
    // Changes under a dialog above this one wait: the focus is that dialog's.
    const watcher = new MutationObserver(() => {
      if (layers[layers.length - 1] === layer) keepFocusIn(layer);
    });
    watcher.observe(layer.dialog, { subtree: true, childList: true, attributes: true, attributeFilter: ["disabled"] });
    return () => {
      watcher.disconnect();
      for (const type of USER_ACTS) layer.dialog.removeEventListener(type, acted, true);
      layers.splice(layers.indexOf(layer), 1);
      host.remove();
      applyLayers();
      const target = latest.current.returnFocus ? latest.current.returnFocus() : opener;
      const below = layers[layers.length - 1];
      // A target that went away hands the focus on by the page's rule, or to the dialog below.
      const shown = target?.isConnected ? target : below ? null : pageFallback();
      if (shown) focusAndReveal(shown);
      if (below) keepFocusIn(below);
    };
  }, []);

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.defaultPrevented) return;
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      latest.current.onClose();
    } else if (isTabKey(event)) {
      const items = focusables(dialog.current!);
      if (items.length === 0) return;
      const index = items.indexOf(document.activeElement as HTMLElement);
      const next = event.shiftKey ? (index <= 0 ? items.length - 1 : index - 1) : (index + 1) % items.length;
      event.preventDefault();
      focusAndReveal(items[next]!);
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
