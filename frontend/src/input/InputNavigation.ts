// Turns keys and controller buttons into the page's actions, by the current bindings.
import { bindingsStore, gamepadCapture, normalizeKey, type Action } from "../bindings";
import { userActed } from "../ui/pageFocus";
import { startGamepadPoller } from "./GamepadPoller";
import { moveFocus, navigationScope } from "./navigation";

export interface NavigationCallbacks {
  onSearch: () => void;
  onBack: () => void;
  onFullscreen: () => void;
  onExitFullscreen: () => void;
  onFind: () => void;
}

type Mode = "keyboard" | "gamepad" | "pointer";
/**
 * Marks the focused element in "gamepad" mode, where every focused element shows its ring. The ring's rule
 * reads this mark, not the body's mode: a change of mode then restyles one element, not the whole page
 * (which, with a thousand download rows, took 50 ms on the first key after a pointer press).
 */
const PAD_FOCUS = "data-pad-focus";
const OWNER_KEYS: Partial<Record<Action, string>> = {
  up: "ArrowUp", down: "ArrowDown", left: "ArrowLeft", right: "ArrowRight", accept: "Enter", back: "Escape",
};
const DIRECTIONS = ["up", "down", "left", "right"] as const;
const FUNCTION_KEY = /^F\d{1,2}$/;

const sendKey = (target: Element, key: string) =>
  target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
const isSearchField = (element: Element | null) => element instanceof HTMLInputElement && element.type === "search";

function isEditing(target: EventTarget | null): boolean {
  return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement
    || (target instanceof HTMLElement && target.isContentEditable);
}

function nextOption(select: HTMLSelectElement): void {
  if (select.options.length === 0) return;
  select.selectedIndex = (select.selectedIndex + 1) % select.options.length;
  select.dispatchEvent(new Event("change", { bubbles: true }));
}

export function startInputNavigation(callbacks: NavigationCallbacks): () => void {
  let marked: Element | null = null;
  const markFocus = () => {
    const focused = document.activeElement;
    const target = document.body.getAttribute("data-input-mode") === "gamepad" && focused !== document.body ? focused : null;
    if (target === marked) return;
    marked?.removeAttribute(PAD_FOCUS);
    target?.setAttribute(PAD_FOCUS, "");
    marked = target;
  };
  const setMode = (mode: Mode) => {
    document.body.setAttribute("data-input-mode", mode);
    markFocus();
  };

  const onAction = (action: Action) => {
    userActed();
    setMode("gamepad");
    const scope = navigationScope();
    const inDialog = scope !== document.documentElement;
    const focused = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null;
    const owner = focused?.closest("[data-keyboard-owner]");
    if (action === "fullscreen") callbacks.onFullscreen();
    else if (action === "find") {
      if (!inDialog) callbacks.onFind();
    } else if (owner && OWNER_KEYS[action]) sendKey(focused!, OWNER_KEYS[action]!);
    else if (action === "back") {
      if (inDialog) sendKey(scope, "Escape");
      else callbacks.onBack();
    } else if (action === "accept") {
      if (inDialog && !(focused && scope.contains(focused))) moveFocus("down");
      else if (isSearchField(focused)) callbacks.onSearch();
      else if (focused instanceof HTMLSelectElement) nextOption(focused);
      else focused?.click();
    } else moveFocus(action);
  };

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
    setMode("keyboard");
    const keys = bindingsStore().current.keyboard;
    const key = normalizeKey(event.key);
    const scope = navigationScope();
    const inDialog = scope !== document.documentElement;
    const editing = isEditing(event.target);
    if (editing && key !== "Escape" && !FUNCTION_KEY.test(key)) return;
    if (key === keys.fullscreen) {
      event.preventDefault();
      if (!event.repeat) callbacks.onFullscreen();
      return;
    }
    if (key === "Escape" || key === keys.back) {
      // A dialog closes on an Escape pressed inside it; one pressed with the focus outside it, or another
      // back key, reaches it here.
      if (inDialog) {
        event.preventDefault();
        sendKey(scope, "Escape");
      } else {
        event.preventDefault();
        callbacks.onExitFullscreen();
      }
      return;
    }
    if (editing) return;
    if (key === keys.find) {
      if (!inDialog) {
        event.preventDefault();
        callbacks.onFind();
      }
      return;
    }
    const focused = document.activeElement;
    if (key === keys.accept && key !== "Enter") {
      if (focused instanceof HTMLElement && focused !== document.body) {
        event.preventDefault();
        focused.click();
      }
      return;
    }
    const direction = DIRECTIONS.find((name) => keys[name] === key);
    if (direction) {
      event.preventDefault();
      moveFocus(direction);
    }
  };

  const onPointer = () => setMode("pointer");
  document.addEventListener("keydown", onKeyDown);
  document.addEventListener("pointerdown", onPointer, true);
  document.addEventListener("focusin", markFocus);
  document.addEventListener("focusout", markFocus);
  const stopPoller = startGamepadPoller({
    buttons: () => bindingsStore().current.gamepad,
    capture: () => gamepadCapture.get(),
    onAction,
  });
  return () => {
    document.removeEventListener("keydown", onKeyDown);
    document.removeEventListener("pointerdown", onPointer, true);
    document.removeEventListener("focusin", markFocus);
    document.removeEventListener("focusout", markFocus);
    stopPoller();
  };
}
