import { render, screen } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import App from './App.svelte';

vi.hoisted(() => history.replaceState(null, '', '/'));

// A web view without WebGL: the map library cannot create its map.
vi.mock('maplibre-gl', async () => ({
  ...(await import('./test/maplibreStub')),
  Map: class {
    constructor() {
      throw new Error('Failed to initialize WebGL');
    }
  },
}));

describe('a map that cannot start', () => {
  it('stays on the splash with the map failure, its message and hint', async () => {
    render(App);
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toContain("The map couldn't start because WebGL is unavailable.");
    expect(alert.textContent).toContain("Update the computer's graphics drivers, then reopen Korvane.");
    expect(alert.textContent).toContain('map_gl_unavailable');
    expect(screen.getByRole('main').classList.contains('leaving')).toBe(false);
  });
});
