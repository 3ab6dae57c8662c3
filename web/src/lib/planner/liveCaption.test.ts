// What the Routes and Quick Location panels say about what plays on the phone while its link is
// ready, and while it is not.
import { render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { describe, expect, it } from 'vitest';
import { fakeCore } from '../../test/fakeCore';
import { createCommandLayer } from '../core/commands';
import type { AppError, LinkState, LiveState, SessionEnvelope } from '../core/types';
import QuickLocationPanel from '../device/QuickLocationPanel.svelte';
import { formatSpeed } from '../preferences';
import { PageStore } from '../store';
import { planner } from '.';
import RoutesPanel from './RoutesPanel.svelte';

const reason: AppError = { kind: 'device_gone', message: 'The iPhone went away.', hint: 'Plug it back in.', transient: true };
const ROUTE: LiveState = {
  source: 'route',
  fix: { coordinate: { latitude: 53.55, longitude: 13.26 }, speed_mps: 1.4, bearing_deg: 0, progress: 0.25, distance_travelled_m: 250 },
  elapsed_secs: 180,
  mode: 'walking',
  completion: 'stay_at_end',
  length_m: 1000,
  remaining_secs: 540,
  finished: false,
};
const QUICK: LiveState = { source: 'quick', coordinate: { latitude: 53.55, longitude: 13.26 } };

const envelope = (link: LinkState, live: LiveState, epoch: number): SessionEnvelope => ({
  attached: true,
  udid: 'A',
  epoch,
  state: { link, live, suspended: null },
});

const NOT_READY: [string, LinkState, string, string][] = [
  ['retrying', { link: 'retrying', attempt: 2, of: 5, reason }, 'Retrying 2/5', 'warn'],
  ['in fault', { link: 'fault', reason }, 'Fault', 'fault'],
  ['blocked', { link: 'blocked', reason }, 'Blocked', 'plain'],
];

function storeWith(live: LiveState): PageStore {
  const store = new PageStore(createCommandLayer(fakeCore(), true));
  store.mergeEnvelope(envelope({ link: 'ready' }, live, 1));
  return store;
}

describe('the Routes panel while a route plays', () => {
  it.each(NOT_READY)(
    'shows the link %s in place of "Playing", with its reason and no live speed or ETA, until it is ready again',
    (_, link, word, tier) => {
      const store = storeWith(ROUTE);
      render(RoutesPanel, { store, planner });
      const readout = () => ['Speed', 'ETA', 'Elapsed'].map((term) => screen.getByText(term).nextElementSibling?.textContent);
      const live = readout();
      expect(screen.getByText('Playing')).toBeTruthy();
      expect(live).toEqual([formatSpeed(1.4), '9:00', '3:00']);

      store.mergeEnvelope(envelope(link, ROUTE, 2));
      flushSync();
      expect(screen.queryByText('Playing')).toBeNull();
      expect(screen.getByText(word).dataset.tier).toBe(tier);
      const card = screen.getByText(reason.message).parentElement!;
      expect(card.textContent).toContain(reason.hint);
      expect(card.dataset.tier).toBe(tier);
      expect(card.getAttribute('role')).toBe(tier === 'fault' ? 'alert' : 'status');
      expect(readout()).toEqual(['—', '—', '3:00']);

      store.mergeEnvelope(envelope({ link: 'ready' }, ROUTE, 3));
      flushSync();
      expect(screen.getByText('Playing')).toBeTruthy();
      expect(screen.queryByText(word)).toBeNull();
      expect(screen.queryByText(reason.message)).toBeNull();
      expect(readout()).toEqual(live);
    },
  );

  it('fills the rail to the fraction by scaling its fill', () => {
    render(RoutesPanel, { store: storeWith(ROUTE), planner });
    const fill = screen.getByRole('progressbar', { name: 'Route progress' }).firstElementChild as HTMLElement;
    expect(fill.style.transform).toBe('scaleX(0.25)');
    expect(fill.style.width).toBe('');
  });
});

describe('the Quick Location panel while a point is live', () => {
  it.each(NOT_READY)('shows the link %s in place of the coordinate, and the coordinate when ready', (_, link, word, tier) => {
    const store = storeWith(QUICK);
    render(QuickLocationPanel, { store });
    const coordinate = screen.getByText(/53\.55/);
    expect(coordinate).toBeTruthy();

    store.mergeEnvelope(envelope(link, QUICK, 2));
    flushSync();
    expect(screen.queryByText(/53\.55/)).toBeNull();
    expect(screen.getByText(word).dataset.tier).toBe(tier);

    store.mergeEnvelope(envelope({ link: 'ready' }, QUICK, 3));
    flushSync();
    expect(screen.getByText(/53\.55/)).toBeTruthy();
    expect(screen.queryByText(word)).toBeNull();
  });
});
