import { flushSync } from 'svelte';
import { describe, expect, it } from 'vitest';
import { loadOnboarding, OnboardingGuide } from './guide.svelte';
import { dragStep } from './rail';

const NONE = new URLSearchParams();

describe('loading the onboarding guide', () => {
  it.each([
    ['nothing stored', null, { complete: false, step: 'welcome', attempts: 0 }],
    ['another version', { v: 2, complete: true, step: 'plug', attempts: 2 }, { complete: false, step: 'welcome', attempts: 0 }],
    ['a finished guide', { v: 1, complete: true, step: 'plug', attempts: 1 }, { complete: true, step: 'plug', attempts: 1 }],
    ['complete as text', { v: 1, complete: 'true', step: 'waiting', attempts: 0 }, { complete: false, step: 'waiting', attempts: 0 }],
    ['an unknown step', { v: 1, complete: false, step: 'done', attempts: 0 }, { complete: false, step: 'welcome', attempts: 0 }],
    ['fractional attempts', { v: 1, complete: false, step: 'plug', attempts: 2.7 }, { complete: false, step: 'plug', attempts: 2 }],
    ['negative attempts', { v: 1, complete: false, step: 'plug', attempts: -1 }, { complete: false, step: 'plug', attempts: 0 }],
  ])('%s', (_, stored, expected) => {
    expect(loadOnboarding(stored, NONE)).toEqual({ v: 1, ...expected });
  });

  it.each([
    ['?onboarding=1', { complete: false, step: 'plug', attempts: 1 }],
    ['?onboarding=connecting', { complete: false, step: 'connecting', attempts: 1 }],
    ['?onboarding=connecting&attempts=3.9', { complete: false, step: 'connecting', attempts: 3 }],
    ['?onboarding=1&attempts=-2', { complete: false, step: 'plug', attempts: 1 }],
    ['?onboarding=', { complete: true, step: 'plug', attempts: 1 }],
  ])('the address %s forces it', (search, expected) => {
    const stored = { v: 1, complete: true, step: 'plug', attempts: 1 };
    expect(loadOnboarding(stored, new URLSearchParams(search))).toEqual({ v: 1, ...expected });
  });
});

describe('the onboarding guide', () => {
  it('shows only when asked for, restarts at welcome, and offers support after three failures', () => {
    const guide = new OnboardingGuide(loadOnboarding(null, NONE), false);
    expect([guide.active, guide.overridden]).toEqual([true, false]);
    guide.finish();
    guide.restart('A');
    expect([guide.active, guide.overridden, guide.leavable, guide.step, guide.udid]).toEqual([true, true, true, 'welcome', 'A']);
    expect(guide.backFrom).toBeNull();
    guide.go('connecting');
    guide.back();
    expect(guide.step).toBe('waiting');
    guide.failed();
    guide.failed();
    expect(guide.needsSupport).toBe(false);
    guide.failed();
    expect(guide.needsSupport).toBe(true);
    guide.finish();
    expect([guide.complete, guide.overridden]).toEqual([true, false]);
  });

  it('saves its progress after loading and after every change', () => {
    const written: unknown[] = [];
    const guide = new OnboardingGuide(loadOnboarding(null, NONE), false);
    const stop = guide.persist((record) => written.push(record));
    flushSync();
    guide.go('plug');
    flushSync();
    guide.udid = 'B';
    flushSync();
    expect(written).toEqual([
      { v: 1, complete: false, step: 'welcome', attempts: 0 },
      { v: 1, complete: false, step: 'plug', attempts: 0 },
    ]);
    stop();
  });
});

describe('screenshot rail drag', () => {
  it.each([
    [-40, 400, 0],
    [-56, 400, 1],
    [56, 400, -1],
    [-36, 200, 1],
    [-35, 200, 0],
    [0, 0, 0],
  ])('a drag of %s px on a %s px frame moves %s', (dx, width, step) => {
    expect(dragStep(dx, width)).toBe(step);
  });
});
