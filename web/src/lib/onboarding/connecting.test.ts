import { fireEvent, render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { settle } from '../../test/fakeCore';
import { layer, testCore } from '../../test/testCore';
import type { AppError, SessionEnvelope } from '../core/types';
import { PageStore } from '../store';
import ConnectingStep from './ConnectingStep.svelte';
import { loadOnboarding, OnboardingGuide } from './guide.svelte';
import DevModeStep from './DevModeStep.svelte';

vi.mock('../core', async (original) => ({ ...(await original()), ...(await import('../../test/testCore')).layer }));

const UDID = '00008110-0000E2E00000003E';
const failure = (kind: string): AppError => ({ kind, message: `${kind} message`, hint: `${kind} hint`, transient: false });
const blocked = (epoch: number, reason: AppError): SessionEnvelope => ({
  attached: true,
  udid: UDID,
  epoch,
  state: { link: { link: 'blocked', reason }, live: { source: 'idle' }, suspended: null },
});

function setUp() {
  const store = new PageStore(layer);
  const guide = new OnboardingGuide(loadOnboarding(null, new URLSearchParams()), false);
  guide.restart(UDID);
  guide.go('connecting');
  return { store, guide };
}

async function advance(ms: number) {
  await vi.advanceTimersByTimeAsync(ms);
  flushSync();
}

beforeEach(() => {
  vi.useFakeTimers();
  testCore.calls.length = 0;
  testCore.answer('diagnostics_note', null);
  testCore.answer('session_open', null);
  testCore.answer('session_close', (args: Record<string, unknown>) => [{ attached: false, udid: args.udid, epoch: 1, state: null }]);
});
afterEach(() => vi.useRealTimers());

describe('connecting step', () => {
  it('a Developer Mode failure leads to the walkthrough even when the reveal fails', async () => {
    testCore.reject('developer_mode_reveal', failure('device_locked'));
    const { store, guide } = setUp();
    render(ConnectingStep, { store, guide });
    await settle();
    store.mergeEnvelope(blocked(1, failure('devmode_disabled')));
    await advance(420 + 2499);
    expect(screen.queryByRole('button', { name: 'Continue' })).toBeNull();
    await advance(1);
    expect(screen.getByText('devmode_disabled message')).toBeTruthy();
    expect(guide.attempts).toBe(1);
    await fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    await settle();
    expect(testCore.calls.map((call) => call.cmd).filter((cmd) => cmd !== 'diagnostics_note')).toEqual([
      'session_open',
      'session_close',
      'developer_mode_reveal',
    ]);
    expect(guide.step).toBe('devmode_walkthrough');
    expect(guide.revealError?.kind).toBe('device_locked');
  });

  it('a tunnel failure offers Try again only, and retrying counts no second attempt', async () => {
    const { store, guide } = setUp();
    render(ConnectingStep, { store, guide });
    await settle();
    store.mergeEnvelope(blocked(1, failure('tunnel_failed')));
    await advance(420 + 2500);
    expect(screen.queryByRole('button', { name: 'Continue' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Import a folder instead' })).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await settle();
    store.mergeEnvelope(blocked(2, failure('tunnel_failed')));
    await advance(420 + 2500);
    expect(screen.getByRole('button', { name: 'Try again' })).toBeTruthy();
    expect(guide.attempts).toBe(1);
    expect(testCore.calls.filter((call) => call.cmd === 'session_open')).toHaveLength(2);
  });

  it('a download failure offers a folder import, and an import tries again at once', async () => {
    testCore.folder = '/home/me/ddi';
    testCore.answer('ddi_import', { path: '/cache/ddi/abc', reason: null });
    const { store, guide } = setUp();
    render(ConnectingStep, { store, guide });
    await settle();
    store.mergeEnvelope(blocked(1, failure('ddi_download_failed')));
    await advance(420 + 2500);
    await fireEvent.click(screen.getByRole('button', { name: 'Import a folder instead' }));
    await settle();
    expect(testCore.calls.filter((call) => call.cmd === 'session_open')).toHaveLength(2);
    expect(screen.queryByText('ddi_download_failed message')).toBeNull();
  });

  it('finishes the guide once a ready phone has shown every stage', async () => {
    const { store, guide } = setUp();
    render(ConnectingStep, { store, guide });
    await settle();
    store.mergeEnvelope({ ...blocked(1, failure('x')), state: { link: { link: 'ready' }, live: { source: 'idle' }, suspended: null } });
    await advance(420 + 5 * 2700 - 1);
    expect(guide.complete).toBe(false);
    await advance(1);
    expect(guide.complete).toBe(true);
  });
});

describe('Developer Mode walkthrough rail', () => {
  it('does not advance while the pointer is over it', async () => {
    const { guide } = setUp();
    render(DevModeStep, { guide });
    const current = () => document.querySelector('.rail-dot[aria-current="step"]')!.getAttribute('aria-label');
    expect(current()).toMatch(/^Step 1 of 4/);
    await advance(5000);
    expect(current()).toMatch(/^Step 2 of 4/);
    await fireEvent.pointerEnter(document.querySelector('.rail-frame')!);
    await advance(15_000);
    expect(current()).toMatch(/^Step 2 of 4/);
    await fireEvent.click(screen.getByRole('button', { name: /^3 Turn Developer Mode on/ }));
    await fireEvent.pointerLeave(document.querySelector('.rail-frame')!);
    await advance(15_000);
    expect(current()).toMatch(/^Step 3 of 4/);
  });
});
