// The device panel and the status chip on a store fed by a scripted core.
import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeCore, settle } from '../../test/fakeCore';
import { createCommandLayer } from '../core/commands';
import type { AppError, DeviceRow, LiveState, SessionEnvelope, SessionState } from '../core/types';
import { preferences } from '../preferences';
import { PageStore } from '../store';
import DevicePanel from './DevicePanel.svelte';
import StatusChip from './StatusChip.svelte';

const panelCore = vi.hoisted(() => ({ known: new Map<string, boolean | 'reject'>(), calls: [] as string[] }));
vi.mock('../core', async (original) => ({
  ...(await original<typeof import('../core')>()),
  invokeCommand: async (cmd: string, args: { udid?: string }) => {
    panelCore.calls.push(`${cmd} ${args?.udid ?? ''}`.trim());
    if (cmd !== 'device_known') return null;
    const known = panelCore.known.get(args.udid!);
    if (known === 'reject') throw { kind: 'ipc_rejected' };
    return known ?? false;
  },
}));

const phone = (udid: string): DeviceRow => ({
  udid,
  name: `Phone ${udid}`,
  model: 'iPhone 15',
  ios: '17.5',
  transport: 'usb',
  supported: true,
  unavailable: null,
});
const ROUTE: LiveState = {
  source: 'route',
  fix: { coordinate: { latitude: 53.55, longitude: 13.26 }, speed_mps: 14, bearing_deg: 0, progress: 0.6, distance_travelled_m: 600 },
  elapsed_secs: 43,
  mode: 'driving',
  completion: 'stay_at_end',
  length_m: 1000,
  remaining_secs: 29,
  finished: false,
};
const reason = (kind: string, transient = false): AppError => ({ kind, message: `${kind} message`, hint: `${kind} hint`, transient });
const envelope = (udid: string, state: Partial<SessionState> = {}, epoch = 1): SessionEnvelope => ({
  attached: true,
  udid,
  epoch,
  state: { link: { link: 'ready' }, live: { source: 'idle' }, suspended: null, ...state },
});

function setup(devices: DeviceRow[], sessions: SessionEnvelope[] = []) {
  const core = fakeCore({
    session_close: (args: Record<string, unknown>) => [{ attached: false, udid: args.udid, epoch: 1, state: null }],
    session_open: null,
  });
  const store = new PageStore(createCommandLayer(core, true));
  store.applyDeviceList({ devices, error: null });
  for (const session of sessions) store.mergeEnvelope(session);
  const onsetup = vi.fn();
  render(DevicePanel, { store, onsetup });
  return { core, store, onsetup };
}

beforeEach(() => {
  preferences.deviceMode = 'one';
  panelCore.known.clear();
  panelCore.calls.length = 0;
});

describe('DevicePanel', () => {
  it('asks for Multiple devices with two phones and none chosen, and keeps the phone chosen there', async () => {
    const { store } = setup([phone('A'), phone('B')]);
    expect(screen.getByText('More than one iPhone is connected.')).toBeTruthy();
    await fireEvent.click(screen.getByRole('radio', { name: 'Multiple devices' }));
    await fireEvent.click(screen.getByRole('button', { name: /^Phone B/ }));
    await fireEvent.click(screen.getByRole('radio', { name: 'One device' }));
    expect(screen.getAllByRole('button', { name: /^Phone / }).map((row) => row.getAttribute('aria-pressed'))).toEqual(['true']);
    expect(store.selected).toBe('B');
    expect((screen.getByRole('button', { name: 'Connect' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it.each<[string, SessionEnvelope[], string, string, string[]]>([
    ['the selected phone', [envelope('A'), envelope('B'), envelope('C')], 'B', 'B', ['A', 'C']],
    // The selected phone was never connected: the first open session stays, and its route plays on.
    ['the first open phone when the selected one has none', [envelope('A', { live: ROUTE }), envelope('B')], 'C', 'A', ['B']],
  ])('going back to one phone keeps %s and closes the others one by one', async (_, sessions, selected, kept, closed) => {
    preferences.deviceMode = 'multiple';
    const { core, store } = setup([phone('A'), phone('B'), phone('C')], sessions);
    store.selected = selected;
    await fireEvent.click(screen.getByRole('radio', { name: 'One device' }));
    await waitFor(() => expect(Object.keys(store.sessions)).toEqual([kept]));
    expect(core.calls.filter((call) => call.cmd === 'session_close').map((call) => call.args)).toEqual(closed.map((udid) => ({ udid })));
    expect(store.selected).toBe(kept);
    expect(store.sessionFor(kept)?.state?.live).toEqual(sessions.find((session) => session.udid === kept)?.state?.live);
    expect(preferences.deviceMode).toBe('one');
  });

  it.each([
    ['ddi_unreadable', true],
    ['ddi_mount_failed', false],
  ])('a %s reason offers to choose a disk image: %s', (kind, offered) => {
    setup([phone('A')], [envelope('A', { link: { link: 'fault', reason: reason(kind) } })]);
    expect(screen.getByText(`${kind} message`)).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Choose developer disk image' }) !== null).toBe(offered);
    expect(screen.getByRole('button', { name: 'Try again' })).toBeTruthy();
  });

  it.each([
    ['never seen before', false, 'Retry onboarding before pairing.'],
    ['known', true, 'Check out the documentation'],
    ['unknown to a failing check', 'reject' as const, 'Check out the documentation'],
  ])('after three failed connections of a phone %s, offers %s', async (_, known, offer) => {
    panelCore.known.set('A', known);
    const { store, onsetup } = setup([phone('A')]);
    for (let i = 0; i < 3; i += 1) store.report(reason('tunnel_failed'), 'session_open');
    const link = await screen.findByRole('button', { name: offer });
    expect(panelCore.calls.filter((call) => call.startsWith('device_known'))).toEqual(['device_known A']);
    await fireEvent.click(link);
    if (known === false) expect(onsetup).toHaveBeenCalledWith('A');
    else expect(panelCore.calls).toContain('open_link');
  });

  it.each(['one', 'multiple'] as const)(
    'in %s mode, an empty list reads "No iPhone connected." and keeps the session\'s fault in view',
    (mode) => {
      preferences.deviceMode = mode;
      const { store } = setup([phone('A')], [envelope('A', { link: { link: 'fault', reason: reason('device_gone') } })]);
      store.applyDeviceList({ devices: [], error: null });
      flushSync();
      expect(screen.getByText('No iPhone connected.')).toBeTruthy();
      expect(screen.queryByText(/isn't installed/)).toBeNull();
      expect(screen.getByRole('alert').textContent).toContain('device_gone message');
      expect(screen.getByText('device_gone', { selector: 'code' })).toBeTruthy();
    },
  );

  it('in a build without a support site or download service, says what it does instead', () => {
    const { store } = setup([phone('A')], [envelope('A', { link: { link: 'fault', reason: reason('ddi_download_failed') } })]);
    flushSync();
    expect(screen.getByRole('button', { name: 'Get help with this' })).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toContain('ddi_download_failed hint');
    store.services = { disk_images: false, updates: false, feedback: false, support_mail: false, support_site: false };
    flushSync();
    expect(screen.queryByRole('button', { name: 'Get help with this' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Copy details' })).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toContain('No developer disk image was found on this computer.');
    expect(screen.getByRole('alert').textContent).toContain('import it in Settings, Device.');
  });

  it('offers no help after three failures of different commands', async () => {
    const { store } = setup([phone('A')]);
    for (const key of ['session_open', 'reset', 'session_open']) store.report(reason('tunnel_failed'), key);
    await settle();
    expect(screen.queryByText(/Experiencing difficulties|New device/)).toBeNull();
  });
});

describe('StatusChip', () => {
  it.each<[string, Partial<SessionState>, string | null, string | null]>([
    ['a retry', { link: { link: 'retrying', attempt: 2, of: 3, reason: reason('device_gone', true) } }, 'Retrying 2/3', 'warn'],
    ['a quick point on a ready link', { live: { source: 'quick', coordinate: { latitude: 1, longitude: 2 } } }, 'Live', 'idle'],
    ['a ready idle link', {}, null, null],
  ])('shows %s', (_, state, word, tier) => {
    const core = fakeCore();
    const store = new PageStore(createCommandLayer(core, true));
    store.mergeEnvelope(envelope('A', state));
    render(StatusChip, { store });
    const chip = screen.queryByRole('status', { name: 'Phone status' });
    expect(chip?.textContent?.trim() ?? null).toBe(word);
    expect(chip?.getAttribute('data-tier') ?? null).toBe(tier);
  });
});
