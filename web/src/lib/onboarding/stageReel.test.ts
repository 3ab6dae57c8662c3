import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { LinkState } from '../core/types';
import { StageReel } from './stageReel.svelte';

const READY: LinkState = { link: 'ready' };
const connecting = (stage: 'developer_mode' | 'disk_image' | 'tunnel' | 'dvt' | 'location'): LinkState => ({ link: 'connecting', stage });

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

/** The stage on show and its mark after each step of time. */
function trace(reel: StageReel) {
  return { index: reel.index, done: reel.done, leaving: reel.leaving, failed: reel.failed, settled: reel.settled };
}

describe('stage reel', () => {
  it('shows all five stages at their pace for a phone that is ready within a second', () => {
    const reel = new StageReel(false);
    reel.start();
    vi.advanceTimersByTime(419);
    expect(reel.index).toBe(-1);
    vi.advanceTimersByTime(1);
    expect(trace(reel)).toMatchObject({ index: 0, done: false });
    vi.advanceTimersByTime(500);
    reel.observe(connecting('tunnel'));
    reel.observe(READY);
    expect(trace(reel)).toMatchObject({ index: 0, done: true, leaving: false });
    const shown: number[] = [];
    for (let stage = 0; stage < 5; stage += 1) {
      shown.push(reel.index);
      expect(reel.done).toBe(true);
      vi.advanceTimersByTime(stage === 0 ? 2000 : 2500);
      expect(reel.leaving).toBe(true);
      vi.advanceTimersByTime(200);
    }
    expect(shown).toEqual([0, 1, 2, 3, 4]);
    expect(trace(reel)).toMatchObject({ index: 4, settled: true, leaving: false });
  });

  it('holds a stage until the session has passed it', () => {
    const reel = new StageReel(false);
    reel.start();
    vi.advanceTimersByTime(420 + 10_000);
    expect(trace(reel)).toMatchObject({ index: 0, done: false, leaving: false });
    reel.observe(connecting('disk_image'));
    expect(trace(reel)).toMatchObject({ index: 0, done: true, leaving: true });
    vi.advanceTimersByTime(200);
    expect(trace(reel)).toMatchObject({ index: 1, done: false });
  });

  it('shows a failure on the stage on show once that stage has had its time', () => {
    const reel = new StageReel(false);
    reel.start();
    vi.advanceTimersByTime(420 + 1000);
    reel.observe(connecting('tunnel'));
    reel.fail();
    expect(reel.failed).toBe(-1);
    vi.advanceTimersByTime(1499);
    expect(reel.failed).toBe(-1);
    vi.advanceTimersByTime(1);
    expect(trace(reel)).toMatchObject({ index: 0, failed: 0, done: false, leaving: false });
    // Nothing moves after a failure: no later link, no timer.
    reel.observe(READY);
    vi.advanceTimersByTime(10_000);
    expect(trace(reel)).toMatchObject({ index: 0, failed: 0, settled: false });
  });

  it('shows a failure at once on a stage that has been on show long enough, also while it leaves', () => {
    const reel = new StageReel(false);
    reel.start();
    vi.advanceTimersByTime(420 + 2500);
    reel.observe(connecting('disk_image'));
    expect(reel.leaving).toBe(true);
    reel.fail();
    expect(trace(reel)).toMatchObject({ index: 0, failed: 0, leaving: false });
    vi.advanceTimersByTime(5000);
    expect(reel.index).toBe(0);
  });

  it('a failure before the first stage shows lands on the first stage after its time', () => {
    const reel = new StageReel(false);
    reel.start();
    reel.fail();
    vi.advanceTimersByTime(420 + 2499);
    expect(reel.failed).toBe(-1);
    vi.advanceTimersByTime(1);
    expect(reel.failed).toBe(0);
  });

  it('with reduced motion starts at once and changes stages without leaving, still 2.5 s each', () => {
    const reel = new StageReel(true);
    reel.start();
    expect(reel.index).toBe(0);
    reel.observe(READY);
    vi.advanceTimersByTime(2499);
    expect(reel.index).toBe(0);
    vi.advanceTimersByTime(1);
    expect(trace(reel)).toMatchObject({ index: 1, leaving: false });
    vi.advanceTimersByTime(3 * 2500);
    expect(trace(reel)).toMatchObject({ index: 4, settled: false });
    vi.advanceTimersByTime(2500);
    expect(trace(reel)).toMatchObject({ index: 4, settled: true });
  });

  it('reset returns to the start', () => {
    const reel = new StageReel(false);
    reel.start();
    vi.advanceTimersByTime(3000);
    reel.observe(READY);
    reel.reset();
    expect(trace(reel)).toEqual({ index: -1, done: false, leaving: false, failed: -1, settled: false });
    vi.advanceTimersByTime(10_000);
    expect(reel.index).toBe(-1);
  });
});
