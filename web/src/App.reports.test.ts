import { render, screen, waitFor } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import App from './App.svelte';
import { store } from './lib/store';
import { leaveSplash, REPORTS_NOTICE } from './test/page';

vi.hoisted(() => history.replaceState(null, '', '/?reports=unseen'));

describe('the reports notice', () => {
  it('shows once the splash has gone, stays, and is marked seen', async () => {
    render(App);
    await waitFor(() => expect(store.reports?.notice_seen).toBe(false));
    expect(screen.queryByText(REPORTS_NOTICE)).toBeNull();

    await leaveSplash();
    expect(await screen.findByText(REPORTS_NOTICE)).toBeTruthy();
    await waitFor(() => expect(store.reports?.notice_seen).toBe(true));
    expect(store.notices.filter((notice) => notice.message === REPORTS_NOTICE)).toEqual([
      expect.objectContaining({ tier: 'plain', persistent: true }),
    ]);
  });
});
