import type { Action, Bindings } from "../bindings";
import { initialPollerState, pollFrame, type PadSnapshot, type PollerState } from "./gamepadStep";

interface PollerSources {
  buttons: () => Bindings["gamepad"];
  capture: () => ((button: number) => void) | null;
  onAction: (action: Action) => void;
}

function snapshot(pad: Gamepad | null): PadSnapshot | null {
  return pad && {
    index: pad.index, id: pad.id, pressed: pad.buttons.map((button) => button.pressed), axes: pad.axes,
  };
}

function repeating(deadlines: PollerState["deadlines"]): boolean {
  for (const _direction in deadlines) return true;
  return false;
}

/**
 * True when this frame cannot change anything: the pad of the last frame with the same buttons, no
 * direction held or repeating, nothing waiting for release or capture. Such frames allocate nothing.
 */
function unchanged(state: PollerState, pad: Gamepad): boolean {
  const previous = state.previous;
  if (state.waitForRelease || previous === null || repeating(state.deadlines)) return false;
  if (Math.abs(pad.axes[0] ?? 0) > 0.5 || Math.abs(pad.axes[1] ?? 0) > 0.5) return false;
  for (let button = 0; button < pad.buttons.length; button += 1) {
    if (pad.buttons[button]!.pressed !== (previous[button] ?? false)) return false;
  }
  return true;
}

/** Reads the gamepad list once per animation frame and takes the first connected pad of the standard mapping; frames stop while the page is hidden. */
export function startGamepadPoller(sources: PollerSources): () => void {
  if (typeof navigator.getGamepads !== "function") return () => undefined;
  let state = initialPollerState();
  let frame = 0;
  let last: Gamepad | null = null;
  const tick = (now: number) => {
    let chosen: Gamepad | null = null;
    for (const pad of navigator.getGamepads()) {
      if (pad && pad.connected && pad.mapping === "standard") {
        chosen = pad;
        break;
      }
    }
    const capture = sources.capture();
    const focused = document.hasFocus() && document.visibilityState === "visible";
    const samePad = chosen !== null && last !== null && chosen.index === last.index && chosen.id === last.id;
    if (samePad && focused && capture === null && unchanged(state, chosen!)) {
      frame = requestAnimationFrame(tick);
      return;
    }
    const result = pollFrame(state, {
      pad: snapshot(chosen),
      now,
      windowFocused: document.hasFocus(),
      pageVisible: document.visibilityState === "visible",
      buttons: sources.buttons(),
      capturing: capture !== null,
    });
    state = result.state;
    last = chosen;
    if (result.captured !== null) capture?.(result.captured);
    for (const action of result.actions) sources.onAction(action);
    frame = requestAnimationFrame(tick);
  };
  frame = requestAnimationFrame(tick);
  return () => cancelAnimationFrame(frame);
}
