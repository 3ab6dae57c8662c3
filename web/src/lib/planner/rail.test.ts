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
  it.each<[string, RailFill, number, number, RailConditions, RailMove]>([
    ['waits for a measured rail', { width: 0, pixels: 0 }, 0, 0.6, free, { kind: 'stay' }],
    ['shows the position at once on the first measured width', { width: 0, pixels: 0 }, 200, 0.6, free, { kind: 'jump', pixels: 120 }],
    ['rescales at once when the rail is resized', { width: 200, pixels: 120 }, 300, 0.61, free, { kind: 'jump', pixels: 183 }],
    ['rescales at once even while the link is held', { width: 200, pixels: 120 }, 100, 0.6, { ...free, held: true }, { kind: 'jump', pixels: 60 }],
    ['keeps its place while the link is held', { width: 200, pixels: 120 }, 200, 0.7, { ...free, held: true }, { kind: 'stay' }],
    ['stays on the target', { width: 200, pixels: 120 }, 200, 0.6, free, { kind: 'stay' }],
    ['steps to the next fix', { width: 200, pixels: 120 }, 200, 0.615, free, { kind: 'steps', widths: [121, 122, 123], everyMs: RAIL_MOVE_MS / 3 }],
    ['jumps to the next fix under reduced motion', { width: 200, pixels: 120 }, 200, 0.615, { ...free, reducedMotion: true }, { kind: 'jump', pixels: 123 }],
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
