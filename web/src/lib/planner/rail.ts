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
