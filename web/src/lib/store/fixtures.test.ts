// The core's own answers and event payloads, as the core writes them, through the store.
import { describe, expect, it } from 'vitest';
import { fakeCore } from '../../test/fakeCore';
import { createCommandLayer } from '../core/commands';
import type { AppError, DeviceList, SessionEnvelope } from '../core/types';
import { PageStore } from './pageStore.svelte';

const fixtures = import.meta.glob<string>('../../test/fixtures/*.json', { query: '?raw', import: 'default', eager: true });

function fixture<T>(name: string): T {
  const text = fixtures[`../../test/fixtures/${name}.json`];
  if (text === undefined) throw new Error(`no fixture ${name}`);
  return JSON.parse(text) as T;
}

function makeStore() {
  const core = fakeCore({ diagnostics_note: null });
  return { core, store: new PageStore(createCommandLayer(core, true)) };
}

describe('the core’s payloads in the store', () => {
  it('follows a route envelope, a retrying one with a parked route, then the detached end', () => {
    const { store } = makeStore();
    store.applyDeviceList(fixture<DeviceList>('devices_changed'));
    store.mergeEnvelope(fixture<SessionEnvelope>('session_state_route'));

    expect(store.routeLive).toBe(true);
    expect(store.live.source === 'route' && store.live.fix.progress).toBe(0.25);
    expect(store.device?.name).toBe('iPhone');

    store.mergeEnvelope(fixture<SessionEnvelope>('session_state_retrying_suspended'));
    expect(store.link).toMatchObject({ link: 'retrying', attempt: 2, of: 3 });
    expect(store.suspended?.remaining_secs).toBeNull();
    expect(store.attention.epoch).toBe(4);

    // The epoch-3 detached envelope belongs to the replaced session and changes nothing.
    store.mergeEnvelope(fixture<SessionEnvelope>('session_state_detached'));
    expect(store.openCount).toBe(1);
  });

  it('keeps a phone that is only on the network unselected among two', () => {
    const { store } = makeStore();
    const list = fixture<DeviceList>('devices_changed');
    store.applyDeviceList(list);
    expect(store.selected).toBeNull();
    expect(store.devices[1]?.unavailable?.kind).toBe('network_only');
  });

  it('reports a command rejection record under the command with its texts', async () => {
    const { core, store } = makeStore();
    core.reject('reset', fixture<AppError>('reset_no_device_selected'));

    expect(await store.reset(null)).toBe(false);
    expect(store.notices.map((n) => [n.message, n.hint, n.tier])).toEqual([
      ['more than one device is connected', 'Pick the iPhone you want to reset from the device list.', 'fault'],
    ]);
    expect(store.failKey).toBe('reset');
  });
});
