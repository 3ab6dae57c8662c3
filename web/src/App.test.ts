// The page shell on the preview core, as a person meets it: the splash, then the application.
import { fireEvent, screen, waitFor } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';

const REPORTS_NOTICE = 'Korvane now sends anonymous error reports.';

let cleanup = () => {};

async function openPage(query: string) {
  history.replaceState(null, '', `/${query}`);
  // A fresh module graph gives each page load its own store and preview core; the renderer comes
  // from the same graph so that it shares Svelte's runtime with the page.
  vi.resetModules();
  const rendering = await import('@testing-library/svelte');
  cleanup = rendering.cleanup;
  const { default: App } = await import('./App.svelte');
  const { store } = await import('./lib/store');
  rendering.render(App);
  return store;
}

async function leaveSplash() {
  const splash = await screen.findByRole('main');
  await waitFor(() => expect(splash.classList.contains('leaving')).toBe(true));
  await fireEvent.animationEnd(splash);
}

afterEach(() => {
  cleanup();
  history.replaceState(null, '', '/');
});

describe('the page shell', { timeout: 20_000 }, () => {
  it('posts the reports notice once the splash has gone, and marks it seen', async () => {
    const store = await openPage('?reports=unseen');
    await waitFor(() => expect(store.reports?.notice_seen).toBe(false));
    expect(screen.queryByText(REPORTS_NOTICE)).toBeNull();

    await leaveSplash();
    expect(await screen.findByText(REPORTS_NOTICE)).toBeTruthy();
    await waitFor(() => expect(store.reports?.notice_seen).toBe(true));
    expect(store.notices.filter((notice) => notice.message === REPORTS_NOTICE)).toHaveLength(1);
    expect(screen.queryByRole('main')).toBeNull();
  });

  it('shows no reports notice when it was seen, and lists the phone', async () => {
    await openPage('');
    await leaveSplash();
    expect(await screen.findByRole('listitem', { name: 'iPhone' })).toBeTruthy();
    expect(screen.queryByText(REPORTS_NOTICE)).toBeNull();
  });

  it('stays on the splash with the start error when the core cannot start', async () => {
    await openPage('?fails=host_platform');
    const alert = await screen.findByRole('alert', {}, { timeout: 3000 });
    expect(alert.textContent).toContain('preview_failure');
    expect(screen.getByRole('main').classList.contains('leaving')).toBe(false);
  });
});
