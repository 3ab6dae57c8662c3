import { describe, expect, it } from 'vitest';
import { layoutNotices } from './layout';

const notices = (...heights: number[]) => heights.map((height, i) => ({ id: i + 1, height }));

describe('notice stack layout', () => {
  // A 700 px window with a 16 px edge leaves 590 px below the stack's top.
  it.each([
    ['three short notices, no dock', notices(60, 60, 60), 0, [1, 2, 3], false],
    ['a tall dock leaves room for two', notices(60, 60, 60), 450, [2, 3], false],
    ['the walk stops at the first that does not fit', notices(40, 250, 60), 300, [3], false],
    ['a single long notice shows over the dock', notices(400), 450, [1], true],
    ['a dock taller than the window counts as the window less its margins', notices(60, 60), 5000, [2], true],
    ['a long notice without a dock is not over anything', notices(900), 0, [1], false],
  ])('%s', (_, list, dock, shown, over) => {
    const layout = layoutNotices(list, 700, 16, dock);
    expect([...layout.shown].sort()).toEqual(shown);
    expect(layout.over).toBe(over);
  });

  it('shows at most three, newest first', () => {
    expect([...layoutNotices(notices(20, 20, 20, 20), 900, 16, 0).shown].sort()).toEqual([2, 3, 4]);
  });
});
