// The focus stays in a panel whose controls change under it.
import { render, screen, waitFor } from '@testing-library/svelte';
import { afterEach, describe, expect, it } from 'vitest';
import { fakeCore, settle } from '../../test/fakeCore';
import { createCommandLayer } from '../core/commands';
import { preferences } from '../preferences';
import { PageStore } from '../store';
import DeviceDock from './DeviceDock.svelte';
import { keepFocus } from './focusKeeper';

function panel(html: string) {
  const root = document.createElement('div');
  root.innerHTML = html;
  document.body.append(root);
  const stop = keepFocus(root);
  const button = (name: string) => [...root.querySelectorAll('button')].find((b) => b.textContent === name)!;
  return { root, stop, button };
}

afterEach(() => {
  document.body.innerHTML = '';
});

describe('keepFocus', () => {
  it('hands the focus to the control that takes the place of the one that had it', async () => {
    const { button } = panel('<button>Mode</button><div><button>Connect</button></div><button>Reset</button>');
    button('Connect').focus();
    button('Connect').parentElement!.innerHTML = '<p>Connecting</p><button>Disconnect</button>';
    await settle();
    expect(document.activeElement).toBe(button('Disconnect'));
  });

  it('hands it to the last control when the one that had it was last', async () => {
    const { button } = panel('<button>Mode</button><button>Start route</button>');
    button('Start route').focus();
    button('Start route').remove();
    await settle();
    expect(document.activeElement).toBe(button('Mode'));
  });

  it.each([
    ['the user clicked away first', () => (document.activeElement as HTMLElement).blur()],
    ['the focus moved to a control outside', () => document.getElementById('outside')!.focus()],
  ])('leaves the focus where it is when %s', async (_, leave) => {
    document.body.innerHTML = '<button id="outside">Search</button>';
    const { button } = panel('<button>Mode</button><button>Connect</button><button>Reset</button>');
    const before = document.activeElement;
    button('Connect').focus();
    leave();
    await settle();
    const now = document.activeElement;
    expect(now === before || now?.id === 'outside').toBe(true);
    button('Connect').remove();
    await settle();
    expect(document.activeElement).toBe(now);
  });

  it('stops watching', async () => {
    const { button, stop } = panel('<button>Connect</button><button>Reset</button>');
    button('Connect').focus();
    stop();
    button('Connect').remove();
    await settle();
    expect(document.activeElement).toBe(document.body);
  });
});

describe('the Device dock', () => {
  it('moves the focus from Connect to Disconnect once the session opens', async () => {
    preferences.deviceMode = 'one';
    const store = new PageStore(createCommandLayer(fakeCore({ session_open: null }), true));
    store.applyDeviceList({
      devices: [{ udid: 'A', name: 'Phone A', model: 'iPhone 15', ios: '17.5', transport: 'usb', supported: true, unavailable: null }],
      error: null,
    });
    render(DeviceDock, { store, onsetup: () => {} });
    const connect = screen.getByRole('button', { name: 'Connect' });
    connect.focus();
    connect.click();
    store.mergeEnvelope({
      attached: true,
      udid: 'A',
      epoch: 1,
      state: { link: { link: 'connecting', stage: 'tunnel' }, live: { source: 'idle' }, suspended: null },
    });
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Disconnect' })));
  });
});
