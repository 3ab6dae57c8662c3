// The map a Linux user gets, against the real core in the browser shell: with no packs, the world
// basemap with place names and the notice that says where packs go; then the packs that
// tools/regionpack makes from the Liechtenstein extract, drawn with streets and labels, and a
// driving route that follows its roads. Screenshots land in e2e/artifacts/.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { artifacts, missingReason, repoRoot, startRig } from './harness.mjs';

const EXTRACT = join(repoRoot, '..', 'shared', 'data', 'osm', 'liechtenstein-2013-08-03.osm.pbf');
const REGIONPACK = join(repoRoot, 'tools', 'regionpack');
const skip = missingReason([['the Liechtenstein extract', EXTRACT]]);
if (skip) console.log(`# region pack end-to-end tests skipped: ${skip}`);

const SPLASH_TIMEOUT_MS = 60_000;
/** Software WebGL on a loaded machine is slow: time allowed for the map to draw. */
const DRAW_TIMEOUT_MS = 30_000;
/** Central Europe, close: a start that needs few tiles stays inside the start-up limit on a loaded machine. */
const CENTRAL_EUROPE = { center: [12, 50], zoom: 12 };
/** The map's smallest zoom, which the world view is looked at from. */
const WORLD_ZOOM = 3;
/** Vaduz, at street level. */
const VADUZ = { center: [9.5215, 47.139], zoom: 15 };

/** Opens the page at `camera` and waits for the splash to leave. */
async function openAt(page, url, camera) {
  await page.addInitScript((saved) => localStorage.setItem('korvane.camera', JSON.stringify(saved)), camera);
  await page.goto(url);
  await page.getByRole('main').filter({ hasText: 'Korvane Desktop' }).waitFor({ state: 'detached', timeout: SPLASH_TIMEOUT_MS });
}

/** The zoom of the camera the page saved after its last move. */
function savedZoom(page) {
  return page.evaluate(() => JSON.parse(localStorage.getItem('korvane.camera') ?? '{}').zoom ?? Infinity);
}

/** Waits until `requests` has stopped growing (the map has what it asked for). */
async function settled(page, requests) {
  const deadline = Date.now() + DRAW_TIMEOUT_MS;
  let seen = -1;
  while (Date.now() < deadline) {
    await page.waitForTimeout(1500);
    if (requests.length === seen && seen > 0) return;
    seen = requests.length;
  }
}

/**
 * Pixels of a PNG screenshot in the warm grey of place labels (#8d8b86, also where blended into
 * the dark ground); the basemap and the page's own texts are neutral greys.
 */
async function placeLabelPixels(page, png) {
  return page.evaluate(async (base64) => {
    const image = new Image();
    image.src = `data:image/png;base64,${base64}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    [canvas.width, canvas.height] = [image.width, image.height];
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const { data } = context.getImageData(0, 0, image.width, image.height);
    let labels = 0;
    for (let i = 0; i < data.length; i += 4) {
      const [r, g, b] = [data[i], data[i + 1], data[i + 2]];
      if (r >= 0x40 && r - b >= 3 && r >= g && g >= b) labels++;
    }
    return labels;
  }, png.toString('base64'));
}

describe('the map without packs', { skip: skip ?? false }, () => {
  let rig;
  const glyphs = [];

  before(async () => {
    rig = await startRig({ env: { KORVANE_PACKS_DIR: '{home}/packs' }, prepare: (home) => mkdirSync(join(home, 'packs')) });
    rig.page.on('response', (response) => {
      if (new URL(response.url()).pathname.startsWith('/glyphs/')) glyphs.push(response.status());
    });
    await openAt(rig.page, rig.url, CENTRAL_EUROPE);
    // Out to the world view with the keyboard, as far as the map goes.
    await rig.page.locator('canvas.maplibregl-canvas').focus();
    for (let presses = 0; presses < 30 && (await savedZoom(rig.page)) > WORLD_ZOOM + 0.01; presses += 1) {
      await rig.page.keyboard.press('Minus');
      await rig.page.waitForTimeout(600);
    }
  });

  after(async () => {
    await rig?.close();
  });

  it('draws place names over Europe at zoom 3', async () => {
    await settled(rig.page, glyphs);
    assert.equal(Math.round(await savedZoom(rig.page)), WORLD_ZOOM);
    const png = await rig.page.screenshot({ path: join(artifacts, 'world-europe.png') });
    assert.ok(glyphs.length > 0 && glyphs.every((status) => status === 200), `label glyphs: ${JSON.stringify(glyphs)}`);
    const labels = await placeLabelPixels(rig.page, png);
    assert.ok(labels > 400, `place-label pixels: ${labels}`);
  });

  it('says where packs go and which command makes them', async () => {
    const notice = rig.page.getByRole('status').filter({ hasText: 'No map data' });
    await notice.waitFor();
    const text = await notice.textContent();
    assert.match(text, /This build ships without tiles\./);
    assert.ok(text.includes(join(rig.home, 'packs')), `the packs folder: ${text}`);
    assert.match(text, /tools\/regionpack region\.osm\.pbf/);
  });
});

describe('the packs tools/regionpack makes', { skip: skip ?? false }, () => {
  let rig;
  const tiles = [];

  before(async () => {
    rig = await startRig({
      env: { KORVANE_PACKS_DIR: '{home}/packs' },
      prepare: (home) => {
        // As the README says: one command, the packs folder from the environment.
        const made = spawnSync(REGIONPACK, [EXTRACT, '--name', 'Liechtenstein'], {
          encoding: 'utf8',
          env: { ...process.env, KORVANE_PACKS_DIR: join(home, 'packs') },
        });
        assert.equal(made.status, 0, made.stdout + made.stderr);
      },
    });
    rig.page.on('response', (response) => {
      if (new URL(response.url()).pathname.startsWith('/pack/')) tiles.push(response.status());
    });
    await openAt(rig.page, rig.url, VADUZ);
  });

  after(async () => {
    await rig?.close();
  });

  it('draws the region with streets and labels', async () => {
    await settled(rig.page, tiles);
    await rig.page.screenshot({ path: join(artifacts, 'regionpack-map.png') });
    assert.ok(tiles.length > 0 && tiles.every((status) => status === 200), `pack tiles: ${JSON.stringify(tiles)}`);
    assert.equal(await rig.page.getByRole('status').filter({ hasText: 'No map data' }).count(), 0);
  });

  it('plans a driving route that follows the roads', async () => {
    const page = rig.page;
    await page.getByRole('navigation', { name: 'Location tools' }).getByRole('button', { name: 'Routes' }).click();
    const dock = page.getByRole('complementary', { name: 'Routes controls' });
    await dock.getByRole('radio', { name: 'Drive' }).click();
    await page.keyboard.press('Escape');
    const frame = await page.locator('canvas.maplibregl-canvas').boundingBox();
    const centre = { x: frame.x + frame.width / 2, y: frame.y + frame.height / 2 };
    const reach = Math.min(160, frame.height / 2 - 60);
    for (const [dx, dy] of [[-1.2, -0.8], [1.2, 0.8]]) {
      await page.mouse.click(centre.x + dx * reach, centre.y + dy * reach, { button: 'right' });
      await page.waitForTimeout(150);
    }
    try {
      await dock.getByText('Following roads in Liechtenstein.').waitFor({ timeout: 20_000 });
    } finally {
      await settled(page, tiles);
      await page.screenshot({ path: join(artifacts, 'regionpack-route.png') });
    }
  });
});
