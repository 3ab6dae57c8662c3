import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';

/**
 * Names the map library's chunk in the page's head, so the browser fetches and compiles it while the
 * page's own script runs; the map view asks for it as soon as it mounts.
 */
function preloadMapLibre(): Plugin {
  return {
    name: 'korvane:preload-maplibre',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_html, context) {
        const chunk = Object.values(context.bundle ?? {}).find((output) => output.type === 'chunk' && output.name === 'maplibre-gl');
        if (!chunk) throw new Error('the build has no maplibre-gl chunk to preload');
        return [{ tag: 'link', attrs: { rel: 'modulepreload', crossorigin: true, href: `./${chunk.fileName}` }, injectTo: 'head' }];
      },
    },
  };
}

// The page is embedded into the executable and served from its own scheme or from the browser
// shell's origin, so every asset URL is relative. Fonts keep a folder of their own.
export default defineConfig(({ mode }) => ({
  base: './',
  plugins: [svelte(), preloadMapLibre()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    // CommonJS packages (MapLibre among them) stay top-level code in their chunks unless their
    // requires need the lazy wrapper. Wrapped, the whole of MapLibre sits in one function that the
    // browser pre-parses while the chunk streams in and parses again when the map first asks for
    // it: about 0.15 s more before the map exists.
    commonjsOptions: { strictRequires: 'auto' },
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
