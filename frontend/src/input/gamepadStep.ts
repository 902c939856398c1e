// One frame of controller polling, as a function of what the previous frame left: which actions fire,
// with level-triggered directions that repeat and edge-triggered buttons.
import { BUTTON_ACTIONS, type Action, type Bindings } from "../bindings";

export type Direction = "up" | "down" | "left" | "right";
const DIRECTIONS: Direction[] = ["up", "down", "left", "right"];
const DPAD: Record<Direction, number> = { up: 12, down: 13, left: 14, right: 15 };
const FIRST_REPEAT_MS = 300;
const REPEAT_MS = 120;
const STICK = 0.5;

export interface PadSnapshot {
  index: number;
  id: string;
  pressed: readonly boolean[];
  axes: readonly number[];
}

export interface PollerState {
  pad: string | null;
  previous: readonly boolean[] | null;
  waitForRelease: boolean;
  deadlines: Partial<Record<Direction, number>>;
}

export interface FrameInput {
  pad: PadSnapshot | null;
  now: number;
  windowFocused: boolean;
  pageVisible: boolean;
  buttons: Bindings["gamepad"];
  capturing: boolean;
}

export interface FrameResult {
  state: PollerState;
  actions: Action[];
  /** The button for the capture slot: the lowest one pressed now and not in the previous frame. */
  captured: number | null;
}

export const initialPollerState = (): PollerState => ({ pad: null, previous: null, waitForRelease: true, deadlines: {} });

function heldDirections(pad: PadSnapshot): Direction[] {
  const [x = 0, y = 0] = pad.axes;
  const stick: Record<Direction, boolean> = { up: y < -STICK, down: y > STICK, left: x < -STICK, right: x > STICK };
  return DIRECTIONS.filter((direction) => pad.pressed[DPAD[direction]] || stick[direction]);
}

const nothing = (state: PollerState): FrameResult => ({ state, actions: [], captured: null });

export function pollFrame(previous: PollerState, input: FrameInput): FrameResult {
  const { pad } = input;
  if (!pad || !input.pageVisible) return nothing({ pad: null, previous: null, waitForRelease: true, deadlines: {} });
  const key = `${pad.index}:${pad.id}`;
  const known = key === previous.pad;
  const before = known ? previous.previous : null;
  const state: PollerState = {
    pad: key, previous: pad.pressed, waitForRelease: previous.waitForRelease, deadlines: known ? { ...previous.deadlines } : {},
  };
  if (!input.windowFocused) return nothing({ ...state, waitForRelease: true, deadlines: {} });

  const held = heldDirections(pad);
  const boundPressed = BUTTON_ACTIONS.filter((action) => {
    const button = input.buttons[action];
    return button !== null && pad.pressed[button];
  });
  if (state.waitForRelease) {
    if (held.length === 0 && boundPressed.length === 0) state.waitForRelease = false;
    return nothing({ ...state, deadlines: {} });
  }
  const newlyPressed = (button: number) => pad.pressed[button] === true && before !== null && !before[button];
  if (input.capturing) {
    const captured = pad.pressed.findIndex((_, button) => newlyPressed(button));
    return { state: { ...state, deadlines: {} }, actions: [], captured: captured < 0 ? null : captured };
  }

  const actions: Action[] = [];
  for (const direction of DIRECTIONS) {
    if (!held.includes(direction)) {
      delete state.deadlines[direction];
      continue;
    }
    const deadline = state.deadlines[direction];
    if (deadline === undefined) state.deadlines[direction] = input.now + FIRST_REPEAT_MS;
    else if (input.now >= deadline) state.deadlines[direction] = input.now + REPEAT_MS;
    else continue;
    actions.push(direction);
  }
  for (const action of boundPressed) {
    if (newlyPressed(input.buttons[action]!)) actions.push(action);
  }
  return { state, actions, captured: null };
}
