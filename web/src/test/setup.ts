import { vi } from 'vitest';
import '@testing-library/svelte/vitest';
import { configure } from '@testing-library/svelte';

// findBy… and waitFor wait longer than the library's one second: CTest runs these tests beside
// the whole native suite on a small machine.
configure({ asyncUtilTimeout: 10_000 });

vi.mock('maplibre-gl', () => import('./maplibreStub'));
vi.mock('maplibre-gl/dist/maplibre-gl.css', () => ({}));

// jsdom has no ResizeObserver; the map view only needs it to exist.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
};
