// How the route rail's fill moves: to the whole pixel, one pixel per step over the time between
// two fixes, so the page draws a frame only when the fill visibly moves (the rail sits on the
// dock's blurred glass, which is drawn again with every frame that changes it).

/** Time a move of the fill takes, in milliseconds: just under the one second between fixes. */
export const RAIL_MOVE_MS = 950;
/** At most this many steps in one move: about one per display frame. */
const MAX_STEPS = 57;

/** The filled width in whole pixels of a rail `width` pixels wide at `progress` (clamped 0..1). */
export function railPixels(progress: number, width: number): number {
  return Math.round(Math.min(1, Math.max(0, progress)) * Math.max(0, width));
}

/** The fill widths a move from `from` to `to` pixels passes through, and the time between them. */
export function railSteps(from: number, to: number): { widths: number[]; everyMs: number } {
  const count = Math.min(Math.abs(to - from), MAX_STEPS);
  const widths = Array.from({ length: count }, (_, step) => Math.round(from + ((to - from) * (step + 1)) / count));
  return { widths, everyMs: count === 0 ? 0 : RAIL_MOVE_MS / count };
}

/** What the fill shows: `pixels` filled on a rail measured `width` pixels wide (0: not measured yet). */
export interface RailFill {
  width: number;
  pixels: number;
}

/** What the fill does next: shows `start` at once, then steps through `widths`, `everyMs` apart. */
export interface RailMove {
  start: RailFill;
  widths: number[];
  everyMs: number;
}

export interface RailConditions {
  /** The phone's link is not ready: the route is not moving. */
  held: boolean;
  /** The user asked the system for reduced motion. */
  reducedMotion: boolean;
}

/**
 * How the fill goes from what it shows to `progress` on a rail now `width` pixels wide. The first
 * measured width shows the position at once; a new width rescales what the fill shows, also at
 * once, and the move goes on from there. Under reduced motion every move is a jump; while the
 * link is held the fill keeps its place.
 */
export function railMove(shown: RailFill, width: number, progress: number, { held, reducedMotion }: RailConditions): RailMove {
  const stay = { widths: [], everyMs: 0 };
  if (width <= 0) return { start: shown, ...stay };
  const target = railPixels(progress, width);
  if (shown.width <= 0) return { start: { width, pixels: target }, ...stay };
  const start = width === shown.width ? shown : { width, pixels: Math.round((shown.pixels * width) / shown.width) };
  if (held) return { start, ...stay };
  if (reducedMotion) return { start: { width, pixels: target }, ...stay };
  return { start, ...railSteps(start.pixels, target) };
}

/** The horizontal scale of the fill: what it shows, or the bare fraction before the rail is measured. */
export function fillScale(shown: RailFill, progress: number): number {
  return shown.width > 0 ? shown.pixels / shown.width : Math.min(1, Math.max(0, progress));
}
