// The screenshot rail's rules, apart from its pointer handling.

/** Autoplay moves to the next slide after this long. */
export const RAIL_AUTOPLAY_MS = 5000;
const DRAG_MIN_PX = 56;
const DRAG_MIN_SHARE = 0.18;

/**
 * The slides a finished drag moves by: +1 (next) for a leftward drag of at least the smaller of
 * 56 px and 18 % of the frame, -1 (previous) for such a rightward drag, else 0.
 */
export function dragStep(dx: number, frameWidth: number): -1 | 0 | 1 {
  const threshold = Math.min(DRAG_MIN_PX, DRAG_MIN_SHARE * frameWidth);
  if (Math.abs(dx) < threshold || dx === 0) return 0;
  return dx < 0 ? 1 : -1;
}

export function clampSlide(index: number, count: number): number {
  return Math.min(Math.max(0, index), Math.max(0, count - 1));
}
