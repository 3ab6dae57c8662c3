import { render, screen } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import App from './App.svelte';

vi.hoisted(() => history.replaceState(null, '', '/?fails=host_platform'));

describe('a start that fails', () => {
  it('stays on the splash with the start error', async () => {
    render(App);
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toContain('preview_failure');
    expect(screen.getByRole('main').classList.contains('leaving')).toBe(false);
    expect(screen.queryByRole('listitem')).toBeNull();
  });
});
