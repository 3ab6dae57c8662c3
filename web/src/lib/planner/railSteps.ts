// Plays the route rail's steps. The first step is shown at once, in the same frame as the fix's
// text (speed, ETA, distance): the dock sits on blurred glass that is blurred again with every
// frame that changes it, so a one-pixel move costs no frame of its own. Longer moves go on one
// step every `everyMs`.

/** Shows `widths` in turn through `show`, the first at once; returns what stops the rest. */
export function playRailSteps(widths: readonly number[], everyMs: number, show: (pixels: number) => void): () => void {
  if (widths.length === 0) return () => {};
  show(widths[0]!);
  let step = 1;
  if (step >= widths.length) return () => {};
  const timer = setInterval(() => {
    show(widths[step++]!);
    if (step >= widths.length) clearInterval(timer);
  }, everyMs);
  return () => clearInterval(timer);
}
