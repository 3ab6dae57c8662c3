// Generates the map's static files into public/ before a build (none of them is committed): the
// glyph ranges (scripts/make-glyphs.py, from Debian's fonts-noto-core), the world basemap
// (world-atlas) and the pin cursor. Each is rebuilt only when missing or older than its generator.
import { execFileSync } from 'node:child_process';
import { existsSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { writeCursors } from './make-cursors.mjs';
import { writeWorld } from './make-world.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const publicDir = join(here, '..', 'public');

function stale(output, generator) {
  return !existsSync(output) || statSync(output).mtimeMs < statSync(join(here, generator)).mtimeMs;
}

if (stale(join(publicDir, 'glyphs', 'Noto Sans Medium', '8192-8447.pbf'), 'make-glyphs.py')) {
  execFileSync(join(here, 'make-glyphs.py'), [join(publicDir, 'glyphs')], { stdio: 'inherit' });
}
if (stale(join(publicDir, 'world.geojson'), 'make-world.mjs')) {
  console.log(`make-world: wrote ${writeWorld(join(publicDir, 'world.geojson'))} features`);
}
if (stale(join(publicDir, 'cursors', 'pin@2x.png'), 'make-cursors.mjs')) {
  writeCursors(join(publicDir, 'cursors'));
  console.log('make-cursors: wrote the pin cursor');
}
