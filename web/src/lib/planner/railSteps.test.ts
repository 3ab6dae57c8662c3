import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { playRailSteps } from './railSteps';

describe('the route rail steps in time', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each<[string, number[], number, [number, number[]][]]>([
    ['no step shows nothing', [], 0, [[0, []], [2000, []]]],
    ['one step lands with the fix, at once', [51], 950, [[0, [51]], [2000, [51]]]],
    [
      'three steps: the first at once, the rest a third of the move apart',
      [51, 52, 53],
      300,
      [[0, [51]], [299, [51]], [300, [51, 52]], [600, [51, 52, 53]], [2000, [51, 52, 53]]],
    ],
  ])('%s', (_, widths, everyMs, seen) => {
    const shown: number[] = [];
    playRailSteps(widths, everyMs, (pixels) => shown.push(pixels));
    let now = 0;
    for (const [at, expected] of seen) {
      vi.advanceTimersByTime(at - now);
      now = at;
      expect(shown, `at ${at} ms`).toEqual(expected);
    }
  });

  it('stops the steps still to come when stopped', () => {
    const shown: number[] = [];
    const stop = playRailSteps([51, 52, 53], 300, (pixels) => shown.push(pixels));
    vi.advanceTimersByTime(300);
    stop();
    vi.advanceTimersByTime(2000);
    expect(shown).toEqual([51, 52]);
  });
});
