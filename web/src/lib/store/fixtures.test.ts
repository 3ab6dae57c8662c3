// The core's own answers and event payloads, as the core writes them (the files in
// tests/fixtures/page/, checked byte for byte by the core's tests), through the store.
import { describe, expect, it } from 'vitest';
import { fakeCore } from '../../test/fakeCore';
import { createCommandLayer } from '../core/commands';
import type { AppError, DeviceList, SessionEnvelope } from '../core/types';
import { PageStore } from './pageStore.svelte';

const fixtures = import.meta.glob<string>('../../../../tests/fixtures/page/*.json', {
  query: '?raw',
  import: 'default',
  eager: true,
});

function fixture<T>(name: string): T {
  const text = fixtures[`../../../../tests/fixtures/page/${name}.json`];
  if (text === undefined) throw new Error(`no fixture ${name} in tests/fixtures/page/`);
  return JSON.parse(text) as T;
}

function makeStore() {
  const core = fakeCore({ diagnostics_note: null });
  return { core, store: new PageStore(createCommandLayer(core, true)) };
}

describe('the core’s payloads in the store', () => {
  it('finds the core’s fixtures', () => {
    expect(Object.keys(fixtures).length).toBeGreaterThan(20);
  });

  it('follows a route envelope, a retrying one, then the detached end, and ignores an older epoch', () => {
    const { store } = makeStore();
    store.applyDeviceList(fixture<DeviceList>('device-list'));
    store.mergeEnvelope(fixture<SessionEnvelope>('session-envelope-ready-route'));
    expect(store.routeLive).toBe(true);
    expect(store.live.source === 'route' && store.live.fix.progress).toBe(0.25);

    store.mergeEnvelope(fixture<SessionEnvelope>('session-envelope-retrying'));
    expect(store.link).toMatchObject({ link: 'retrying', attempt: 2, of: 3, reason: { kind: 'device_gone' } });
    expect(store.routeLive).toBe(false);

    // A detached envelope of a replaced session changes nothing; the session's own ends it.
    const detached = fixture<SessionEnvelope>('session-envelope-detached');
    store.mergeEnvelope({ ...detached, epoch: detached.epoch - 1 });
    expect(store.openCount).toBe(1);
    store.mergeEnvelope(detached);
    expect(store.openCount).toBe(0);
  });

  it('keeps the route parked while a quick location is live', () => {
    const { store } = makeStore();
    store.mergeEnvelope(fixture<SessionEnvelope>('session-envelope-quick-suspended'));
    expect(store.live.source).toBe('quick');
    expect(store.suspended).toMatchObject({ finished: true, remaining_secs: null, completion: 'loop' });
  });

  it('selects no phone among several listed, and keeps each row’s reason', () => {
    const { store } = makeStore();
    store.applyDeviceList(fixture<DeviceList>('device-list'));
    expect(store.selected).toBeNull();
    expect(store.devices.map((row) => row.unavailable?.kind ?? null)).toEqual([null, 'locked', 'network_only']);
  });

  it('reports a command rejection record under the command with its texts', async () => {
    const { core, store } = makeStore();
    const rejection = fixture<AppError>('error-session-closed');
    core.reject('reset', rejection);

    expect(await store.reset(null)).toBe(false);
    expect(store.notices.map((n) => [n.message, n.hint, n.tier])).toEqual([[rejection.message, rejection.hint, 'fault']]);
    expect(store.failKey).toBe('reset');
  });
});
