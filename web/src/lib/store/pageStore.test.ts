import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeCore, settle, type Answer } from '../../test/fakeCore';
import { createCommandLayer } from '../core/commands';
import type { AppError, DeviceList, DeviceRow, SessionEnvelope, SessionState } from '../core/types';
import { EMPTY_ENVELOPE } from '../widgets/constants';
import { PageStore } from './pageStore.svelte';

const READY: SessionState = { link: { link: 'ready' }, live: { source: 'idle' }, suspended: null };
const CONNECTING: SessionState = { link: { link: 'connecting', stage: 'tunnel' }, live: { source: 'idle' }, suspended: null };
const TUNNEL_DOWN: AppError = { kind: 'tunnel_failed', message: 'The tunnel closed.', hint: 'Keep it connected.', transient: false };
const FAULT: SessionState = { link: { link: 'fault', reason: TUNNEL_DOWN }, live: { source: 'idle' }, suspended: null };

function attached(udid: string, epoch: number, state: SessionState = READY): SessionEnvelope {
  return { attached: true, udid, epoch, state };
}
function detached(udid: string | null, epoch: number): SessionEnvelope {
  return { attached: false, udid, epoch, state: null };
}
function row(udid: string): DeviceRow {
  return { udid, name: udid, model: 'iPhone 12', ios: '17.5', transport: 'usb', supported: true, unavailable: null };
}
function failure(kind: string, transient: boolean): AppError {
  return { kind, message: `${kind} message`, hint: `${kind} hint`, transient };
}

const BOOT_ANSWERS: Record<string, Answer> = {
  host_platform: 'linux',
  diagnostics_status: { enabled: true, notice_seen: true },
  diagnostics_note: null,
  devices_list: { devices: [row('A')], error: null } satisfies DeviceList,
  session_snapshot: [attached('A', 3, CONNECTING)],
  config_get: { attempts_before_fault: 3, tick_ms: 1000, clear_on_connect: false, clear_on_quit: true },
  devices_watching: false,
  devices_watch_start: null,
};

function makeStore(answers: Record<string, Answer> = BOOT_ANSWERS) {
  const core = fakeCore(answers);
  const store = new PageStore(createCommandLayer(core, true));
  return { core, store };
}

describe('merging session envelopes', () => {
  it.each<[string, SessionEnvelope[], string[]]>([
    ['an older epoch after a newer one is ignored', [attached('A', 5), attached('A', 4, CONNECTING)], ['A@5:ready']],
    ['a detached envelope removes its session', [attached('A', 5), detached('A', 5)], []],
    ['an older session cannot remove a newer one', [attached('A', 5), detached('A', 4)], ['A@5:ready']],
    ['a newer session after a detached one is open again', [attached('A', 5), detached('A', 6), attached('A', 7)], ['A@7:ready']],
    ['a detached envelope without a phone empties every session', [attached('A', 1), attached('B', 2), detached(null, 0)], []],
    ['an attached envelope without a phone changes nothing', [attached('A', 1), { ...attached('A', 9), udid: null }], ['A@1:ready']],
    ['a phone that comes back is added at the end', [attached('A', 1), attached('B', 2), detached('A', 1), attached('A', 3)], ['B@2:ready', 'A@3:ready']],
  ])('%s', (_name, envelopes, expected) => {
    const { store } = makeStore();
    for (const envelope of envelopes) store.mergeEnvelope(envelope);
    expect(Object.values(store.sessions).map((e) => `${e.udid}@${e.epoch}:${e.state?.link.link}`)).toEqual(expected);
  });

  it('clears the failure tracking when a merged envelope is ready, but not for an ignored one', () => {
    const { store } = makeStore();
    store.mergeEnvelope(attached('A', 5, CONNECTING));
    store.report(TUNNEL_DOWN);
    store.mergeEnvelope(attached('A', 4));
    expect(store.failCount).toBe(1);

    store.mergeEnvelope(attached('A', 5));
    expect([store.failCount, store.failKey, store.lastError]).toEqual([0, null, null]);
  });
});

describe('the shown envelope', () => {
  it.each<[string, SessionEnvelope[], string | null, string]>([
    ['the selected phone when it is ready', [attached('A', 1), attached('B', 2)], 'B', 'B'],
    ['the first ready phone over a selected one that is not', [attached('A', 1, CONNECTING), attached('B', 2)], 'A', 'B'],
    ['the selected phone in any state when none is ready', [attached('A', 1, FAULT), attached('B', 2, CONNECTING)], 'B', 'B'],
    ['the first session without a selection', [attached('A', 1, FAULT), attached('B', 2, CONNECTING)], null, 'A'],
  ])('is %s', (_name, envelopes, selected, expected) => {
    const { store } = makeStore();
    for (const envelope of envelopes) store.mergeEnvelope(envelope);
    store.selected = selected;
    expect(store.envelope.udid).toBe(expected);
  });

  it('is the empty envelope with closed link and idle live when no session is open', () => {
    const { store } = makeStore();
    expect(store.envelope).toEqual(EMPTY_ENVELOPE);
    expect([store.link, store.live, store.suspended, store.attached]).toEqual([{ link: 'closed' }, { source: 'idle' }, null, false]);
    expect(store.linkOf('A')).toEqual({ link: 'closed' });
  });

  it('puts a fault before a retrying link in attention', () => {
    const { store } = makeStore();
    const retrying: SessionState = { ...READY, link: { link: 'retrying', attempt: 1, of: 3, reason: TUNNEL_DOWN } };
    store.mergeEnvelope(attached('A', 1));
    store.mergeEnvelope(attached('B', 2, retrying));
    expect(store.attention.udid).toBe('B');
    store.mergeEnvelope(attached('C', 3, FAULT));
    expect(store.attention.udid).toBe('C');
  });
});

describe('device lists and selection', () => {
  it('selects the only phone and clears a selection that is no longer listed', () => {
    const { store } = makeStore();
    store.applyDeviceList({ devices: [row('A')], error: null });
    expect(store.selected).toBe('A');

    store.applyDeviceList({ devices: [row('A'), row('B')], error: null });
    store.selected = 'B';
    store.applyDeviceList({ devices: [row('A'), row('C')], error: null });
    expect(store.selected).toBeNull();
  });

  it('offers the Apple Devices install only on windows, and not once it is installed', () => {
    const { store } = makeStore();
    store.applyDeviceList({ devices: [], error: failure('apple_devices_missing', false) });
    expect(store.canInstallAppleDevices).toBe(false);
    store.platform = 'windows';
    expect(store.canInstallAppleDevices).toBe(true);
    store.appleDevicesOutcome = 'installed';
    expect(store.canInstallAppleDevices).toBe(false);
  });
});

describe('notices', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('keeps three passing warnings; a lasting fault joins them', () => {
    const { store } = makeStore();
    for (const kind of ['a', 'b', 'c', 'd']) store.report(failure(kind, true));
    expect(store.notices.map((n) => [n.message, n.tier, n.persistent])).toEqual([
      ['b message', 'warn', false],
      ['c message', 'warn', false],
      ['d message', 'warn', false],
    ]);

    store.report(failure('e', false));
    expect(store.notices.map((n) => [n.message, n.tier, n.persistent])).toContainEqual(['e message', 'fault', true]);
    expect(store.notices).toHaveLength(4);
  });

  it('shows the same failure once and counts it twice under one key', () => {
    const { store } = makeStore();
    store.report(failure('a', false), 'session_open');
    store.report(failure('a', false), 'session_open');
    expect(store.notices).toHaveLength(1);
    expect(store.notices[0]!.id).toBe(2);
    expect([store.failKey, store.failCount]).toEqual(['session_open', 2]);

    store.report(failure('b', false));
    expect([store.failKey, store.failCount]).toEqual(['b', 1]);
  });

  it('lets a passing notice go after seven seconds and keeps a persistent one', () => {
    const { store } = makeStore();
    store.notify('Passing', 'hint', 'plain');
    store.notify('Staying', 'hint', 'plain', true);
    vi.advanceTimersByTime(6999);
    expect(store.notices).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(store.notices.map((n) => n.message)).toEqual(['Staying']);
  });

  it('drops notices while the onboarding guide covers the map', () => {
    const { store } = makeStore();
    store.mapCovered = true;
    store.report(failure('a', false));
    expect(store.notices).toEqual([]);
    expect(store.failCount).toBe(1);
  });
});

describe('start', () => {
  it('subscribes to the seven events in order, then boots from the lists and starts watching', async () => {
    const { core, store } = makeStore();
    await store.start();

    expect(core.subscriptions).toEqual([
      'session://state',
      'devices://changed',
      'packs://download',
      'update://state',
      'apple-devices://progress',
      'ddi://progress',
      'notices://post',
    ]);
    expect(store.started).toBe(true);
    expect(store.startError).toBeNull();
    expect(document.documentElement.dataset.platform).toBe('linux');
    expect(store.selected).toBe('A');
    expect(store.sessionFor('A')?.epoch).toBe(3);
    expect(store.config?.tick_ms).toBe(1000);
    expect(core.calls.map((c) => c.cmd)).toContain('devices_watch_start');
    expect(store.reports).toEqual({ enabled: true, notice_seen: true });
  });

  it('merges events once subscribed and leaves a running watcher alone', async () => {
    const { core, store } = makeStore({ ...BOOT_ANSWERS, devices_watching: true });
    await store.start();
    core.emit('session://state', attached('A', 3));
    core.emit('ddi://progress', 40);
    core.emit('apple-devices://progress', 10);

    expect(store.link).toEqual({ link: 'ready' });
    expect(store.ddiProgress).toBe(40);
    expect(store.appleDevicesProgress).toBeNull();
    expect(core.calls.map((c) => c.cmd)).not.toContain('devices_watch_start');
  });

  it('shows a notice the core posts as it is told', async () => {
    const { core, store } = makeStore();
    await store.start();
    core.emit('notices://post', { message: 'Not saved.', hint: 'Free up space.', tier: 'warn', persistent: true });

    expect(store.notices.map((n) => [n.message, n.hint, n.tier, n.persistent])).toEqual([
      ['Not saved.', 'Free up space.', 'warn', true],
    ]);
  });

  it.each([
    ['an error record', TUNNEL_DOWN, TUNNEL_DOWN],
    [
      'a rejection text',
      'Command host_platform not found',
      {
        kind: 'startup_failed',
        message: 'Korvane could not finish starting.',
        hint: 'Reopen the app. If it repeats, contact support with this code.',
        transient: false,
      },
    ],
  ])('shows a failed start (%s) as the start error and still counts as started', async (_name, rejection, expected) => {
    const { core, store } = makeStore();
    core.reject('host_platform', rejection);
    await store.start();

    expect(store.started).toBe(true);
    expect(store.startError).toEqual(expected);
    expect(core.subscriptions).toEqual([]);
  });

  it('turns a failed subscription into the start error', async () => {
    const { core, store } = makeStore();
    core.listen = async () => {
      throw 'event bridge gone';
    };
    await store.start();
    expect(store.startError?.kind).toBe('startup_failed');
  });

  it('reports a failed boot as one lasting notice, not a start error', async () => {
    const { core, store } = makeStore();
    core.reject('session_snapshot', 'bridge closed');
    await store.start();

    expect(store.started).toBe(true);
    expect(store.startError).toBeNull();
    expect(store.lastError?.kind).toBe('runtime_start_failed');
    expect(store.notices.map((n) => [n.message, n.tier, n.persistent])).toEqual([
      ['The device runtime could not start.', 'fault', true],
    ]);
    expect(core.calls.map((c) => c.cmd)).not.toContain('devices_watch_start');
  });

  it('boots only once per page load', async () => {
    const { core, store } = makeStore();
    await store.start();
    await store.start();
    expect(core.calls.filter((c) => c.cmd === 'devices_list')).toHaveLength(1);
    expect(core.subscriptions).toHaveLength(7);
  });
});

describe('session commands', () => {
  it('report a failure under the command name and answer false', async () => {
    const { core, store } = makeStore();
    core.reject('session_open', failure('device_locked', true));

    expect(await store.connect('A')).toBe(false);
    expect([store.failKey, store.lastError?.kind]).toEqual(['session_open', 'device_locked']);
    await settle();
    expect(core.calls.filter((c) => c.cmd === 'diagnostics_note').map((c) => c.args)).toEqual([{ kind: 'device_locked' }]);
  });

  it('merge the detached envelopes that closing answers, and clear the tracking on success', async () => {
    const { core, store } = makeStore({ ...BOOT_ANSWERS, session_close: [detached('A', 3)] });
    store.mergeEnvelope(attached('A', 3));
    store.report(TUNNEL_DOWN);

    expect(await store.disconnect('A')).toBe(true);
    expect(store.sessions).toEqual({});
    expect(store.failCount).toBe(0);
    expect(core.calls.at(-1)).toEqual({ cmd: 'session_close', args: { udid: 'A' } });
  });

  it('connect only the chosen phone after closing the others one by one', async () => {
    const closed: string[] = [];
    const { core, store } = makeStore({
      ...BOOT_ANSWERS,
      session_open: null,
      session_close: ({ udid }: Record<string, unknown>) => {
        closed.push(String(udid));
        return [detached(String(udid), udid === 'B' ? 2 : 3)];
      },
    });
    store.mergeEnvelope(attached('A', 1));
    store.mergeEnvelope(attached('B', 2));
    store.mergeEnvelope(attached('C', 3));

    expect(await store.connectOnly('A')).toBe(true);
    expect(closed).toEqual(['B', 'C']);
    expect(core.calls.at(-1)).toEqual({ cmd: 'session_open', args: { udid: 'A' } });
  });
});
