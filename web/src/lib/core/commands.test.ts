import { describe, expect, it, vi } from 'vitest';
import { fakeCore, settle } from '../../test/fakeCore';
import { shellBackend } from './backend';
import type { ShellBridge, ShellEvent } from './bridge';
import { createCommandLayer, MAX_ERROR_NOTES } from './commands';
import { asAppError, rejectionKind } from './errors';

const locked = { kind: 'device_locked', message: 'The iPhone is locked.', hint: 'Unlock it.', transient: true };

function notes(core: ReturnType<typeof fakeCore>) {
  return core.calls.filter((call) => call.cmd === 'diagnostics_note').map((call) => call.args);
}

describe('invokeCommand', () => {
  it('notes a rejected command once with its kind, then rethrows the same record', async () => {
    const core = fakeCore({ diagnostics_note: null });
    core.reject('session_open', locked);
    const layer = createCommandLayer(core, true);

    const failure = layer.invokeCommand('session_open', { udid: 'x' }).catch((error: unknown) => error);

    expect(await failure).toBe(locked);
    expect(notes(core)).toEqual([{ kind: 'device_locked' }]);
  });

  it.each([
    ['a plain rejection text', 'missing field `udid`'],
    ['an object without a string kind', { kind: 7 }],
    ['null', null],
  ])('notes %s as "ipc_rejected" and rethrows it unchanged', async (_name, rejection) => {
    const core = fakeCore({ diagnostics_note: null });
    core.reject('session_open', rejection);
    const layer = createCommandLayer(core, true);

    await expect(layer.invokeCommand('session_open')).rejects.toBe(rejection);
    expect(notes(core)).toEqual([{ kind: 'ipc_rejected' }]);
  });

  it('never notes a rejected diagnostics command', async () => {
    const core = fakeCore({ diagnostics_note: null });
    core.reject('diagnostics_status', locked);
    const layer = createCommandLayer(core, true);

    await expect(layer.invokeCommand('diagnostics_status')).rejects.toBe(locked);
    expect(notes(core)).toEqual([]);
  });

  // Vitest fails the run on an unhandled rejection, so a note that escaped would show here.
  it('swallows a failing note and still hands the caller the original rejection', async () => {
    const core = fakeCore();
    core.reject('diagnostics_note', 'no diagnostics');
    core.reject('set_location', locked);
    const layer = createCommandLayer(core, true);

    await expect(layer.invokeCommand('set_location')).rejects.toBe(locked);
    await settle();
    expect(notes(core)).toEqual([{ kind: 'device_locked' }]);
  });
});

describe('installErrorNotes', () => {
  it('notes at most twenty script errors per page load, without their text', async () => {
    const core = fakeCore({ diagnostics_note: null });
    const layer = createCommandLayer(core, true);
    const target = new EventTarget() as unknown as Window;
    layer.installErrorNotes(target);

    for (let i = 0; i < 20; i += 1) target.dispatchEvent(new Event('error'));
    for (let i = 0; i < 5; i += 1) target.dispatchEvent(new Event('unhandledrejection'));
    await settle();

    expect(MAX_ERROR_NOTES).toBe(20);
    expect(notes(core)).toHaveLength(20);
    expect(new Set(notes(core).map((args) => JSON.stringify(args)))).toEqual(new Set(['{"kind":"webview_error"}']));
  });

  it('does nothing outside a shell', async () => {
    const core = fakeCore({ diagnostics_note: null });
    const target = new EventTarget() as unknown as Window;
    createCommandLayer(core, false).installErrorNotes(target);

    target.dispatchEvent(new Event('error'));
    await settle();
    expect(core.calls).toEqual([]);
  });
});

describe('the shell bridge', () => {
  function bridge(): ShellBridge & { handlers: ((event: ShellEvent) => void)[] } {
    const handlers: ((event: ShellEvent) => void)[] = [];
    return {
      handlers,
      shell: 'browser',
      invoke: vi.fn(async () => null),
      listen: vi.fn(async (_event: string, handler: (event: ShellEvent) => void) => {
        handlers.push(handler);
        return () => {};
      }),
      convertFileSrc: (path, scheme) => `/${scheme}/${encodeURIComponent(path)}`,
      openDialog: vi.fn(async () => '/home/me/ddi'),
    };
  }

  it('hands an event handler the payload alone, not the wrapper', async () => {
    const shell = bridge();
    const layer = createCommandLayer(shellBackend(shell), true);
    const seen: unknown[] = [];
    await layer.listenEvent('ddi://progress', (payload) => seen.push(payload));

    shell.handlers[0]!({ event: 'ddi://progress', payload: 42 });
    expect(seen).toEqual([42]);
  });

  it('opens a frozen folder dialog and builds pack URLs through the shell', async () => {
    const shell = bridge();
    const layer = createCommandLayer(shellBackend(shell), true);

    expect(await layer.pickFolder('Choose the disk image folder')).toBe('/home/me/ddi');
    const [options] = vi.mocked(shell.openDialog).mock.calls[0]!;
    expect(options).toEqual({ directory: true, multiple: false, recursive: true, title: 'Choose the disk image folder' });
    expect(Object.isFrozen(options)).toBe(true);
    expect(layer.packSchemeUrl('/data/packs/a b.pmtiles')).toBe('/pack/%2Fdata%2Fpacks%2Fa%20b.pmtiles');
  });
});

describe('error records', () => {
  const fallback = ['startup_failed', 'Korvane could not finish starting.', 'Reopen the app.'] as const;

  it.each([
    ['a record from the core', locked, locked],
    ['a record without transient', { kind: 'k', message: 'm', hint: 'h' }, { kind: 'k', message: 'm', hint: 'h' }],
    ['a rejection text', 'invalid args', { kind: fallback[0], message: fallback[1], hint: fallback[2], transient: false }],
    ['a record with a missing hint', { kind: 'k', message: 'm' }, { kind: fallback[0], message: fallback[1], hint: fallback[2], transient: false }],
    ['an Error', new Error('boom'), { kind: fallback[0], message: fallback[1], hint: fallback[2], transient: false }],
  ])('asAppError keeps or replaces %s', (_name, value, expected) => {
    expect(asAppError(value, ...fallback)).toEqual(expected);
  });

  it('takes the kind of any object with a string kind, else "ipc_rejected"', () => {
    expect(rejectionKind({ kind: 'no_device' })).toBe('no_device');
    expect(rejectionKind('Command x not found')).toBe('ipc_rejected');
    expect(rejectionKind(undefined)).toBe('ipc_rejected');
  });
});
