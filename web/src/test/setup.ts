import '@testing-library/svelte/vitest';
import { configure } from '@testing-library/svelte';

// findBy… and waitFor wait longer than the library's one second: CTest runs these tests beside
// the whole native suite on a small machine.
configure({ asyncUtilTimeout: 10_000 });

// jsdom lays nothing out, so nothing ever resizes: an observer that never calls back.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
};
