// The key frames of the TabStrip pill as it travels from one tab to another.

export interface TabBox {
  left: number;
  width: number;
}

export interface PillFrame {
  left: number;
  width: number;
  height: number;
  leadDrop: { center: number; size: number };
  trailDrop: { center: number; size: number };
}

export const PILL_FRAME_COUNT = 41;

const clamp01 = (value: number) => Math.min(1, Math.max(0, value));
const ease = (t: number) => {
  const x = clamp01(t);
  return x < 0.5 ? 4 * x ** 3 : 1 - (-2 * x + 2) ** 3 / 2;
};
const mix = (from: number, to: number, t: number) => from + (to - from) * ease(t);

export function pillDuration(from: TabBox, to: TabBox): number {
  const distance = Math.abs(to.left + to.width / 2 - (from.left + from.width / 2));
  return 480 + Math.min(200, 0.3 * distance);
}

/** Frames for a move within [innerStart, innerEnd] (the strip's inner width less 2 px on each side). */
export function pillFrames(from: TabBox, to: TabBox, tabHeight: number, innerStart: number, innerEnd: number): PillFrame[] {
  const fromCenter = from.left + from.width / 2;
  const toCenter = to.left + to.width / 2;
  const direction = Math.sign(toCenter - fromCenter) || 1;
  const leading = (box: TabBox) => (direction > 0 ? box.left + box.width : box.left);
  const trailing = (box: TabBox) => (direction > 0 ? box.left : box.left + box.width);
  const inside = (x: number) => Math.min(innerEnd, Math.max(innerStart, x));
  const distance = Math.abs(toCenter - fromCenter) || 1;
  const widest = Math.max(from.width, to.width);
  return Array.from({ length: PILL_FRAME_COUNT }, (_, k) => {
    const m = k / (PILL_FRAME_COUNT - 1);
    const lead = inside(mix(leading(from), leading(to), m / 0.62));
    const trail = inside(mix(trailing(from), trailing(to), (m - 0.2) / 0.8));
    const left = Math.min(lead, trail);
    const width = Math.max(lead, trail) - left;
    const stretch = clamp01((width - widest) / distance);
    const leadSize = 0.62 * tabHeight * (1 - 0.12 * stretch);
    const wobble = 6 * Math.sin((Math.PI * m) / 0.8);
    const leadCenter = Math.min(innerEnd - leadSize / 2,
      Math.max(innerStart + leadSize / 2, lead - (direction * leadSize) / 2 + direction * wobble));
    const trailSize = 0.56 * tabHeight;
    const maxLag = 5 + trailSize / 2;
    const follow = mix(fromCenter, toCenter, (m - 0.32) / 0.68);
    const trailCenter = direction > 0 ? Math.max(follow, trail - maxLag) : Math.min(follow, trail + maxLag);
    return {
      left,
      width,
      height: tabHeight * (1 - 0.3 * stretch),
      leadDrop: { center: leadCenter, size: leadSize },
      trailDrop: { center: trailCenter, size: trailSize },
    };
  });
}
