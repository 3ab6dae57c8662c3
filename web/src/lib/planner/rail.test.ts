import { describe, expect, it } from 'vitest';
import { fillScale, RAIL_MOVE_MS, railMove, railPixels, railSteps, type RailConditions, type RailFill, type RailMove } from './rail';

describe('the route rail fill', () => {
  it.each([
    [0.25, 200, 50],
    [0.2512, 200, 50],
    [0.265, 200, 53],
    [1.4, 200, 200],
    [-0.1, 200, 0],
    [0.5, 0, 0],
  ])('at %d of a %d px rail fills %d px', (progress, width, pixels) => {
    expect(railPixels(progress, width)).toBe(pixels);
  });

  it.each<[string, number, number, number[]]>([
    ['stays put', 50, 50, []],
    ['one pixel in one step at the end', 50, 51, [51]],
    ['three pixels one at a time', 50, 53, [51, 52, 53]],
    ['back two pixels', 53, 51, [52, 51]],
  ])('%s', (_, from, to, widths) => {
    expect(railSteps(from, to)).toEqual({ widths, everyMs: widths.length === 0 ? 0 : RAIL_MOVE_MS / widths.length });
  });

  it('crosses a long move in at most one step per display frame, ending on the target', () => {
    const { widths, everyMs } = railSteps(200, 0);
    expect(widths).toHaveLength(57);
    expect(widths.at(-1)).toBe(0);
    expect(everyMs).toBeCloseTo(RAIL_MOVE_MS / 57);
  });
});

describe('the route rail fill on its way to a new fix', () => {
  const free = { held: false, reducedMotion: false };
  const at = (width: number, pixels: number): RailFill => ({ width, pixels });
  const jump = (start: RailFill): RailMove => ({ start, widths: [], everyMs: 0 });
  it.each<[string, RailFill, number, number, RailConditions, RailMove]>([
    ['waits for a measured rail', at(0, 0), 0, 0.6, free, jump(at(0, 0))],
    ['shows the position at once on the first measured width', at(0, 0), 200, 0.6, free, jump(at(200, 120))],
    ['shows it at once under reduced motion too', at(0, 0), 200, 0.6, { ...free, reducedMotion: true }, jump(at(200, 120))],
    ['stays on the target', at(200, 120), 200, 0.6, free, jump(at(200, 120))],
    ['steps to the next fix', at(200, 120), 200, 0.615, free, { start: at(200, 120), widths: [121, 122, 123], everyMs: RAIL_MOVE_MS / 3 }],
    ['jumps to the next fix under reduced motion', at(200, 120), 200, 0.615, { ...free, reducedMotion: true }, jump(at(200, 123))],
    ['keeps its place while the link is held', at(200, 120), 200, 0.7, { ...free, held: true }, jump(at(200, 120))],
    ['rescales at once on a wider rail', at(200, 120), 300, 0.6, free, jump(at(300, 180))],
    ['rescales at once on a narrower rail, even while held', at(200, 120), 100, 0.7, { ...free, held: true }, jump(at(100, 60))],
    [
      'rescales at once, then steps on to the fix',
      at(200, 120),
      201,
      0.62,
      free,
      { start: at(201, 121), widths: [122, 123, 124, 125], everyMs: RAIL_MOVE_MS / 4 },
    ],
  ])('%s', (_, shown, width, progress, conditions, move) => {
    expect(railMove(shown, width, progress, conditions)).toEqual(move);
  });

  it.each<[string, RailFill, number, number]>([
    ['the bare fraction before the rail is measured', { width: 0, pixels: 0 }, 0.6, 0.6],
    ['the clamped fraction before the rail is measured', { width: 0, pixels: 0 }, 1.2, 1],
    ['the pixels shown, on the width they were drawn for', { width: 200, pixels: 50 }, 0.6, 0.25],
  ])('scales the fill to %s', (_, shown, progress, scale) => {
    expect(fillScale(shown, progress)).toBe(scale);
  });
});
