import { render, screen, waitFor } from '@testing-library/svelte';
import { tick } from 'svelte';
import { describe, expect, it, vi } from 'vitest';
import App from './App.svelte';
import { store } from './lib/store';
import { leaveSplash, REPORTS_NOTICE } from './test/page';

vi.hoisted(() => history.replaceState(null, '', '/?reports=unconfigured'));

describe('the reports notice in a build without a report service', () => {
  it('is never posted and the notice stays unseen', async () => {
    render(App);
    await waitFor(() => expect(store.reports?.service_configured).toBe(false));
    await leaveSplash();
    await tick();
    await store.reportsNoticeSeen();
    expect(screen.queryByText(REPORTS_NOTICE)).toBeNull();
    expect(store.notices.filter((notice) => notice.message === REPORTS_NOTICE)).toEqual([]);
    expect(store.reports?.notice_seen).toBe(false);
  });
});
