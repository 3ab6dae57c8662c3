import { describe, expect, it } from 'vitest';
import { RAIL_MOVE_MS, railPixels, railSteps } from './rail';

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
