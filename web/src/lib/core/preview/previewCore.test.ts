import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DeviceList, SessionEnvelope } from '../types';
import { previewBackend } from './previewCore';
import { SAMPLE_UDID } from './samples';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('preview core', () => {
  it('lists the sample phone and walks a new session through every stage to ready', async () => {
    const core = previewBackend(new URLSearchParams(''));
    const seen: SessionEnvelope[] = [];
    let list: DeviceList | undefined;
    await core.listen('devices://changed', (payload) => (list = payload as DeviceList));
    await core.listen('session://state', (payload) => seen.push(payload as SessionEnvelope));
    await vi.advanceTimersByTimeAsync(0);
    expect(list?.devices.map((row) => row.udid)).toEqual([SAMPLE_UDID]);

    const opening = core.invoke('session_open', { udid: SAMPLE_UDID });
    await vi.advanceTimersByTimeAsync(5000);
    expect(await opening).toMatchObject({ attached: true, udid: SAMPLE_UDID, epoch: 1 });
    expect(seen.map((e) => (e.state?.link.link === 'connecting' ? e.state.link.stage : e.state?.link.link))).toEqual([
      'developer_mode',
      'disk_image',
      'tunnel',
      'dvt',
      'location',
      'ready',
    ]);
  });

  it('starts from the scenario in the address and fails the commands it names', async () => {
    const core = previewBackend(new URLSearchParams('mock=blocked.locked&fails=config_get'));
    const snapshot = (await core.invoke('session_snapshot')) as SessionEnvelope[];
    expect(snapshot[0]?.state?.link).toMatchObject({ link: 'blocked', reason: { kind: 'device_locked' } });

    const failing = core.invoke('config_get').catch((error: unknown) => error);
    await vi.advanceTimersByTimeAsync(1000);
    expect(await failing).toMatchObject({ kind: 'preview_failure', transient: false });
    await expect(core.invoke('no_such_command')).rejects.toBe('Command no_such_command not found');
  });

  it('shows a device-list failure without phones', async () => {
    const core = previewBackend(new URLSearchParams('mock=blocked.muxd'));
    expect(await core.invoke('devices_list')).toMatchObject({ devices: [], error: { kind: 'muxd_unavailable' } });
    expect(await core.invoke('session_snapshot')).toEqual([]);
  });
});
