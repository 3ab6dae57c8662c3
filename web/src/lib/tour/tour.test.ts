import { describe, expect, it, vi } from 'vitest';
import type { LinkState } from '../core/types';
import { cardContent, tourMove, type TourContext } from './cards';
import { placeCard } from './placement';
import { Tour } from './tour.svelte';

const CLOSED: LinkState = { link: 'closed' };
const READY: LinkState = { link: 'ready' };

function context(patch: Partial<TourContext> = {}): TourContext {
  return {
    mode: 'quick',
    devicesError: null,
    devicesCount: 1,
    hasDevice: true,
    link: CLOSED,
    attached: false,
    routeLive: false,
    settingsOpen: false,
    plannerReady: false,
    callout: false,
    ...patch,
  };
}

describe('the tour record', () => {
  it.each([
    [{ v: 1, complete: true }, '', true],
    [{ v: 1, complete: true }, '?tour=1', false],
    [{ v: 2, complete: true }, '', false],
    ['not a record', '', false],
    [null, '', false],
  ])('%j with %j loads complete %s', (stored, search, complete) => {
    expect(new Tour(stored, new URLSearchParams(search), () => {}).complete).toBe(complete);
  });

  it('counts from the opening step, advances only from the current step, and saves when finished', () => {
    const save = vi.fn();
    const tour = new Tour(null, new URLSearchParams('?tour=start'), save);
    expect([tour.step, tour.number, tour.total]).toEqual(['start', 6, 7]);
    tour.done('routes');
    expect(tour.step).toBe('start');
    tour.openAt('drop');
    expect([tour.number, tour.total, tour.last]).toEqual([1, 6, false]);
    tour.go('settings');
    expect(tour.last).toBe(true);
    tour.done('settings');
    expect(tour.complete).toBe(true);
    expect(save).toHaveBeenCalledWith({ v: 1, complete: true });
  });
});

describe('tour advancing', () => {
  it.each([
    ['connect opened on a ready phone starts at drop', 'connect', context({ attached: true, link: READY }), true, { kind: 'openAt', step: 'drop' }],
    ['connect finished while shown', 'connect', context({ attached: true, link: READY }), false, { kind: 'done', step: 'connect' }],
    ['connect waits for a ready link', 'connect', context({ attached: true, link: CLOSED }), false, null],
    ['drop moves on once a point is selected', 'drop', context({ callout: true }), false, { kind: 'done', step: 'drop' }],
    ['closing the callout goes back to drop', 'callout', context(), false, { kind: 'go', step: 'drop' }],
    ['routes moves on in Routes mode', 'routes', context({ mode: 'routes' }), false, { kind: 'done', step: 'routes' }],
    ['leaving Routes during waypoints goes back', 'waypoints', context({ mode: 'quick' }), false, { kind: 'go', step: 'routes' }],
    ['waypoints moves on once the planner is ready', 'waypoints', context({ mode: 'routes', plannerReady: true }), false, { kind: 'done', step: 'waypoints' }],
    ['start moves on once a route runs', 'start', context({ routeLive: true }), false, { kind: 'done', step: 'start' }],
    ['start goes back to waypoints when they are gone', 'start', context({ mode: 'routes' }), false, { kind: 'go', step: 'waypoints' }],
    ['start goes back to routes outside Routes mode', 'start', context({ mode: 'device' }), false, { kind: 'go', step: 'routes' }],
    ['settings leaves once the sheet opens', 'settings', context({ settingsOpen: true }), false, { kind: 'leave' }],
  ] as const)('%s', (_, step, ctx, first, move) => {
    expect(tourMove(step, ctx, first)).toEqual(move);
  });

  it.each([
    [context({ mode: 'quick' }), 'device', 'Plug it in with a cable, then open Device.'],
    [context({ mode: 'device', devicesCount: 0, hasDevice: false }), 'device-panel', 'Plug it in with a cable. It shows up here on its own.'],
    [context({ mode: 'device', devicesError: { kind: 'x', message: '', hint: '', transient: false } }), 'device-panel', 'The panel says what to do next.'],
    [context({ mode: 'device' }), 'device-panel', 'Unlock it, then press Connect.'],
    [context({ mode: 'device', link: { link: 'connecting', stage: 'tunnel' } }), 'device-panel', 'Each line ticks off as it connects. Leave the cable in.'],
  ])('the connect card %#', (ctx, target, body) => {
    expect(cardContent('connect', ctx)).toMatchObject({ target, body });
  });
});

describe('tour card placement', () => {
  const frame = [1280, 800, 16] as const;

  it('sits right of a target on the left edge, centred on it', () => {
    expect(placeCard({ left: 16, top: 380, right: 160, bottom: 418 }, 'right', 120, ...frame)).toEqual({
      kind: 'pointing',
      side: 'right',
      left: 174,
      top: 339,
      tail: 60,
    });
  });

  it('flips to the left of a target near the right edge', () => {
    const placed = placeCard({ left: 1100, top: 16, right: 1264, bottom: 50 }, 'right', 120, ...frame);
    expect(placed).toMatchObject({ side: 'left', left: 1100 - 14 - 252 });
  });

  it('flips to the right when there is no room on the left', () => {
    expect(placeCard({ left: 100, top: 300, right: 140, bottom: 340 }, 'left', 100, ...frame)).toMatchObject({ side: 'right', left: 154 });
  });

  it('keeps the card inside the frame and its tail on the card', () => {
    expect(placeCard({ left: 16, top: 0, right: 160, bottom: 10 }, 'right', 120, ...frame)).toMatchObject({ top: 16, tail: 16 });
    expect(placeCard({ left: 16, top: 790, right: 160, bottom: 800 }, 'right', 120, ...frame)).toMatchObject({ top: 664, tail: 104 });
  });

  it('a card without a target is free', () => {
    expect(placeCard(null, 'right', 120, ...frame)).toEqual({ kind: 'free' });
  });
});
