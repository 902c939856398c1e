import assert from "node:assert/strict";
import { test } from "node:test";
import { PILL_FRAME_COUNT, pillDuration, pillFrames } from "../../src/ui/pill";

const near = (actual: number, expected: number, label: string) => assert.ok(Math.abs(actual - expected) < 1e-9, `${label}: ${actual} ≠ ${expected}`);

test("the pill starts on the old tab, ends on the new one and stretches on the way, both directions", () => {
  const first = { left: 4, width: 80 };
  const third = { left: 200, width: 120 };
  for (const [from, to] of [[first, third], [third, first]] as const) {
    const frames = pillFrames(from, to, 30, 2, 400);
    assert.equal(frames.length, PILL_FRAME_COUNT);
    const [start, end] = [frames[0]!, frames.at(-1)!];
    near(start.left, from.left, "start left");
    near(start.width, from.width, "start width");
    near(end.left, to.left, "end left");
    near(end.width, to.width, "end width");
    near(start.height, 30, "start height");
    near(end.height, 30, "end height");
    assert.ok(frames.some((frame) => frame.height < 30), "it shrinks while stretched");
    const direction = Math.sign(to.left - from.left);
    for (const frame of frames) {
      const trail = direction > 0 ? frame.left : frame.left + frame.width;
      const lag = (trail - frame.trailDrop.center) * direction;
      assert.ok(lag <= 5 + frame.trailDrop.size / 2 + 1e-9, "the trailing drop keeps up");
      assert.ok(frame.leadDrop.center - frame.leadDrop.size / 2 >= 2 - 1e-9, "inside the strip");
      assert.ok(frame.leadDrop.center + frame.leadDrop.size / 2 <= 400 + 1e-9, "inside the strip");
    }
  }
});

test("the travel lasts 480 ms plus 0.3 ms per pixel, at most 200 ms more", () => {
  near(pillDuration({ left: 0, width: 100 }, { left: 100, width: 100 }), 510, "100 px");
  near(pillDuration({ left: 0, width: 100 }, { left: 2000, width: 100 }), 680, "far");
});
