import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The page is embedded into the executable and served from its own scheme or from the browser
// shell's origin, so every asset URL is relative. Fonts keep a folder of their own.
export default defineConfig(({ mode }) => ({
  base: './',
  plugins: [svelte()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith('.woff2'))
            ? 'fonts/[name]-[hash][extname]'
            : 'assets/[name]-[hash][extname]',
      },
    },
  },
  // Component tests mount through Svelte's browser build.
  resolve: mode === 'test' ? { conditions: ['browser'] } : undefined,
  // The page's tests read the core's answers from the fixtures the core's own tests check.
  server: mode === 'test' ? { fs: { allow: ['.', '../tests/fixtures/page'] } } : undefined,
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    setupFiles: ['src/test/setup.ts'],
    restoreMocks: true,
    // Generous limits: CTest runs these beside the whole native suite on a small machine.
    testTimeout: 30_000,
  },
}));
