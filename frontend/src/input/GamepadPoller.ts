import type { Action, Bindings } from "../bindings";
import { initialPollerState, pollFrame, type PadSnapshot } from "./gamepadStep";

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

/** Reads the gamepad list once per animation frame and takes the first connected pad of the standard mapping; frames stop while the page is hidden. */
export function startGamepadPoller(sources: PollerSources): () => void {
  if (typeof navigator.getGamepads !== "function") return () => undefined;
  let state = initialPollerState();
  let frame = 0;
  const tick = (now: number) => {
    let chosen: Gamepad | null = null;
    for (const pad of navigator.getGamepads()) {
      if (pad && pad.connected && pad.mapping === "standard") {
        chosen = pad;
        break;
      }
    }
    const capture = sources.capture();
    const result = pollFrame(state, {
      pad: snapshot(chosen),
      now,
      windowFocused: document.hasFocus(),
      pageVisible: document.visibilityState === "visible",
      buttons: sources.buttons(),
      capturing: capture !== null,
    });
    state = result.state;
    if (result.captured !== null) capture?.(result.captured);
    for (const action of result.actions) sources.onAction(action);
    frame = requestAnimationFrame(tick);
  };
  frame = requestAnimationFrame(tick);
  return () => cancelAnimationFrame(frame);
}
