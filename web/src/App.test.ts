// The page shell on the preview core, as a person meets it: the splash, then the application.
import { fireEvent, render, screen } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import App from './App.svelte';
import { leaveSplash, REPORTS_NOTICE } from './test/page';

vi.hoisted(() => history.replaceState(null, '', '/'));

describe('the page shell', () => {
  it('leaves the splash and lists the phone, without a reports notice that was seen', async () => {
    render(App);
    await leaveSplash();
    expect(screen.queryByRole('main')).toBeNull();
    await fireEvent.click(await screen.findByRole('button', { name: 'Device' }));
    expect(await screen.findByRole('button', { name: /^iPhone/ })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Connect' })).toBeTruthy();
    expect(screen.queryByText(REPORTS_NOTICE)).toBeNull();
  });
});
