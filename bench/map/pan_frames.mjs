// Frame times of the page's map while panning the Neubrandenburg pack in headless Chromium with
// software WebGL, through the real core's browser shell (the page's end-to-end rig).
//
//   node bench/map/pan_frames.mjs [--seconds N] [--zoom Z]
//
// Needs a build (scripts/build) and the PMTiles fixtures (tools/pmtiles-fixtures). Prints the
// median and 95th percentile of the time between animation frames while the map is dragged back
// and forth, after one warm-up sweep that loads the tiles.
import { copyFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { pmtilesFixtures, startRig } from '../../web/e2e/harness.mjs';

const { values } = parseArgs({ options: { seconds: { type: 'string', default: '6' }, zoom: { type: 'string', default: '14' } } });
const seconds = Number(values.seconds);
const camera = { center: [13.2612, 53.557], zoom: Number(values.zoom) };

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

const rig = await startRig({
  env: { KORVANE_PACKS_DIR: '{home}/packs' },
  prepare: (home) => {
    mkdirSync(join(home, 'packs'));
    copyFileSync(join(pmtilesFixtures, 'neubrandenburg-gzip-gzip-leaf0.pmtiles'), join(home, 'packs', 'neubrandenburg.pmtiles'));
  },
});
try {
  const { page } = rig;
  await page.goto(rig.url);
  await page.evaluate((saved) => localStorage.setItem('korvane.camera', JSON.stringify(saved)), camera);
  await page.reload();
  // On a loaded machine software WebGL can miss the page's ten-second start-up limit, and the
  // splash then stays over the map with its time-out fault: the bench measures the map, so it
  // waits for the map's first tiles and takes such a splash away.
  const started = Date.now();
  let tiles = 0;
  page.on('response', (response) => {
    if (new URL(response.url()).pathname.startsWith('/pack/')) tiles++;
  });
  await page.getByRole('region', { name: 'Map' }).waitFor({ timeout: 60_000 });
  while (tiles === 0 && Date.now() - started < 60_000) await page.waitForTimeout(500);
  await page.waitForTimeout(3000);
  await page.evaluate(() => document.querySelector('main.splash')?.remove());
  console.log(`map tiles arriving ${Math.round((Date.now() - started) / 1000)} s after reload`);
  const box = await page.getByRole('region', { name: 'Map' }).boundingBox();
  const centre = { x: box.x + box.width / 2, y: box.y + box.height / 2 };

  /** Drags the map in a slow ellipse for `ms` milliseconds. */
  async function sweep(ms) {
    await page.mouse.move(centre.x, centre.y);
    await page.mouse.down();
    const start = Date.now();
    while (Date.now() - start < ms) {
      const t = (Date.now() - start) / 1000;
      await page.mouse.move(centre.x + 260 * Math.sin(t * 1.3), centre.y + 160 * Math.sin(t * 2.1), { steps: 2 });
    }
    await page.mouse.up();
  }

  await sweep(3000);
  await page.waitForTimeout(2000);
  await page.evaluate(() => {
    const frames = [];
    let last = performance.now();
    let running = true;
    const tick = (now) => {
      frames.push(now - last);
      last = now;
      if (running) requestAnimationFrame(tick);
    };
    requestAnimationFrame((now) => {
      last = now;
      requestAnimationFrame(tick);
    });
    globalThis.__panFrames = { frames, stop: () => (running = false) };
  });
  await sweep(seconds * 1000);
  const frames = await page.evaluate(() => {
    globalThis.__panFrames.stop();
    return globalThis.__panFrames.frames;
  });
  const sorted = [...frames].sort((a, b) => a - b);
  console.log(
    `map pan at zoom ${camera.zoom}, ${frames.length} frames over ${seconds} s: ` +
      `median ${percentile(sorted, 50).toFixed(1)} ms, p95 ${percentile(sorted, 95).toFixed(1)} ms, ` +
      `max ${sorted.at(-1).toFixed(1)} ms`,
  );
} finally {
  await rig.close();
}
