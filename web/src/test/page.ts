// Helpers for tests that open the whole page on the preview core. The preview reads its scenario
// from the address when the page script loads, so a test file sets the address first, with
// `vi.hoisted(() => history.replaceState(null, '', '/?…'))`, and opens one page.
import { fireEvent, screen, waitFor } from '@testing-library/svelte';
import { expect } from 'vitest';

export const REPORTS_NOTICE = 'Korvane now sends anonymous error reports.';

/** Waits for the splash to start leaving, then ends its leaving animation. */
export async function leaveSplash(): Promise<void> {
  const splash = await screen.findByRole('main');
  await waitFor(() => expect(splash.classList.contains('leaving')).toBe(true));
  await fireEvent.animationEnd(splash);
}
