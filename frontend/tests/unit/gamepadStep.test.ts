import assert from "node:assert/strict";
import { test } from "node:test";
import { DEFAULT_BINDINGS } from "../../src/bindings";
import { initialPollerState, pollFrame, type FrameInput, type PadSnapshot, type PollerState } from "../../src/input/gamepadStep";

const pad = (pressed: number[] = [], axes: number[] = [0, 0], id = "Pad"): PadSnapshot => ({
  index: 0, id, pressed: Array.from({ length: 17 }, (_, button) => pressed.includes(button)), axes,
});

interface Frame { at: number; pad: PadSnapshot | null; focused?: boolean; capturing?: boolean }

/** Runs frames from a released start and answers each frame's actions (and captured button, when any). */
function run(frames: Frame[], state: PollerState = initialPollerState()): string[][] {
  let current = pollFrame(state, input({ at: 0, pad: pad() })).state;
  return frames.map((frame) => {
    const result = pollFrame(current, input(frame));
    current = result.state;
    return result.captured === null ? result.actions : [...result.actions, `captured ${result.captured}`];
  });
}
const input = (frame: Frame): FrameInput => ({
  pad: frame.pad, now: frame.at, windowFocused: frame.focused ?? true, pageVisible: true,
  buttons: DEFAULT_BINDINGS.gamepad, capturing: frame.capturing ?? false,
});

test("a held stick moves once, again after 300 ms, then every 120 ms, and at once after a new press", () => {
  const down = pad([], [0, 0.9]);
  const frames = [16, 200, 316, 400, 436, 556, 600, 616].map((at) => ({ at, pad: at === 600 ? pad() : down }));
  assert.deepEqual(run(frames), [["down"], [], ["down"], [], ["down"], ["down"], [], ["down"]]);
});

test("a button held while the window regains focus does nothing until everything is released", () => {
  const frames: Frame[] = [
    { at: 16, pad: pad([0]), focused: false },
    { at: 32, pad: pad([0]) },
    { at: 48, pad: pad([0], [0, -0.9]) },
    { at: 64, pad: pad() },
    { at: 80, pad: pad([0]) },
  ];
  assert.deepEqual(run(frames), [[], [], [], [], ["accept"]]);
});

test("buttons are edge-triggered in the order accept, back; a new pad starts over", () => {
  const frames: Frame[] = [
    { at: 16, pad: pad([0, 1]) },
    { at: 32, pad: pad([0, 1]) },
    { at: 48, pad: pad([0], [0, 0], "Other") },
    { at: 64, pad: pad([0], [0, 0], "Other") },
  ];
  assert.deepEqual(run(frames), [["accept", "back"], [], [], []]);
  assert.deepEqual(run([{ at: 16, pad: null }, { at: 32, pad: pad() }, { at: 48, pad: pad([1]) }]), [[], [], ["back"]]);
});

test("the capture slot receives the lowest newly pressed button and no action", () => {
  const frames: Frame[] = [
    { at: 16, pad: pad([7]), capturing: true },
    { at: 32, pad: pad([7, 3, 5], [0, 0.9]), capturing: true },
    { at: 48, pad: pad([7, 3, 5]), capturing: true },
  ];
  assert.deepEqual(run(frames), [["captured 7"], ["captured 3"], []]);
});
