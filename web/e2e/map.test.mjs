// The map against the real core: a Neubrandenburg pack (built from the OpenStreetMap extract) in
// the packs folder, tiles through the pack scheme, roads drawn, the camera kept across a reload,
// and a right-clicked pin sent to phonesim. Screenshots land in e2e/artifacts/.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { artifacts, missingReason, pmtilesFixtures, startRig } from './harness.mjs';

const PACK = join(pmtilesFixtures, 'neubrandenburg-gzip-gzip-leaf0.pmtiles');
const skip = missingReason([['the PMTiles fixture (tools/pmtiles-fixtures)', PACK]]);
if (skip) console.log(`# map end-to-end tests skipped: ${skip}`);

/** Neubrandenburg's railway station, where the road test looks. */
const STATION = { center: [13.2612, 53.557], zoom: 15 };
const READY_TIMEOUT_MS = 45_000;
/** Software WebGL on a loaded machine is slow: time allowed for the map to draw its tiles. */
const DRAW_TIMEOUT_MS = 30_000;

/** Pixels of a PNG screenshot that have a road's colour: dark grey lines, lighter than the ground. */
async function roadPixels(page, png) {
  return page.evaluate(async (base64) => {
    const image = new Image();
    image.src = `data:image/png;base64,${base64}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const { data } = context.getImageData(0, 0, image.width, image.height);
    let roads = 0;
    for (let i = 0; i < data.length; i += 4) {
      const [r, g, b] = [data[i], data[i + 1], data[i + 2]];
      // The road palette runs from #1c1c1c (minor) to #32322f (motorway); ground, water, land
      // cover, parks and buildings stay at or below #151515, labels are far brighter.
      if (Math.min(r, g, b) >= 0x1b && Math.max(r, g, b) <= 0x34 && Math.max(r, g, b) - Math.min(r, g, b) <= 4) roads++;
    }
    return { roads, total: data.length / 4 };
  }, png.toString('base64'));
}

/** The centre of a web-mercator tile, in degrees. */
function tileCentre(z, x, y) {
  const n = 2 ** z;
  const mercator = Math.PI * (1 - (2 * (y + 0.5)) / n);
  return { longitude: ((x + 0.5) / n) * 360 - 180, latitude: (Math.atan(Math.sinh(mercator)) * 180) / Math.PI };
}

/** Waits until no pack tile has been requested for a while (the map has what it asked for). */
async function settled(page, tiles) {
  const deadline = Date.now() + DRAW_TIMEOUT_MS;
  let seen = -1;
  while (Date.now() < deadline) {
    await page.waitForTimeout(1500);
    if (tiles.length === seen && seen > 0) return;
    seen = tiles.length;
  }
}

describe('the map in the browser shell', { skip: skip ?? false }, () => {
  let rig;
  let page;
  const tiles = [];
  const sent = [];

  before(async () => {
    rig = await startRig({
      env: { KORVANE_PACKS_DIR: '{home}/packs' },
      prepare: (home) => {
        mkdirSync(join(home, 'packs'));
        copyFileSync(PACK, join(home, 'packs', 'neubrandenburg.pmtiles'));
      },
    });
    page = rig.page;
    page.on('pageerror', (error) => console.log(`# page error: ${error.message}`));
    page.on('response', (response) => {
      if (new URL(response.url()).pathname.startsWith('/pack/')) tiles.push({ url: response.url(), status: response.status() });
    });
    page.on('websocket', (socket) => socket.on('framesent', ({ payload }) => sent.push(String(payload))));
  });

  after(async () => {
    await rig?.close();
  });

  it('loads pack tiles through the pack scheme and fits the pack', async () => {
    await page.goto(rig.url);
    await page.getByRole('main').filter({ hasText: 'Korvane Desktop' }).waitFor({ state: 'detached', timeout: 30_000 });
    await settled(page, tiles);
    await page.screenshot({ path: join(artifacts, 'map-pack.png') });
    const ok = tiles.filter((tile) => tile.status === 200);
    assert.ok(ok.length > 0, `no tile answered 200: ${JSON.stringify(tiles)}`);
    assert.ok(ok.every((tile) => /\/pack\/~[0-9a-f]{32}\/%2F[^/]+%2Fneubrandenburg\.pmtiles\/\d+\/\d+\/\d+\.mvt$/.test(tile.url)), JSON.stringify(ok));
    // The archive holds every tile inside its bounds, so the map never asks for an absent one:
    // the page asks the same scheme for a tile the archive lacks.
    const absent = await page.evaluate((url) => fetch(url.replace(/\/\d+\/\d+\/\d+\.mvt$/, '/14/0/0.mvt')).then((r) => r.status), ok[0].url);
    assert.equal(absent, 204);
    // Fitted to the pack: the deepest tiles the map asked for lie over the pack's area.
    const asked = ok.map((tile) => tile.url.match(/\/(\d+)\/(\d+)\/(\d+)\.mvt$/).slice(1).map(Number));
    const deepest = Math.max(...asked.map(([z]) => z));
    assert.ok(deepest >= 10, `tiles down to zoom ${deepest}`);
    for (const [z, x, y] of asked.filter(([zoom]) => zoom === deepest)) {
      const { longitude, latitude } = tileCentre(z, x, y);
      const span = 360 / 2 ** z;  // one tile's width, as a margin
      const over = longitude > 13.1 - span && longitude < 13.41 + span && latitude > 53.43 - span && latitude < 53.62 + span;
      assert.ok(over, `tile ${z}/${x}/${y} lies over the pack`);
    }
  });

  it('draws roads, and opens at the saved camera after a reload', async () => {
    await page.evaluate((camera) => localStorage.setItem('korvane.camera', JSON.stringify(camera)), STATION);
    tiles.length = 0;
    await page.reload();
    await page.getByRole('main').filter({ hasText: 'Korvane Desktop' }).waitFor({ state: 'detached', timeout: 30_000 });
    await settled(page, tiles);
    const png = await page.screenshot({ path: join(artifacts, 'map-roads.png') });
    assert.ok(tiles.some((tile) => /\/1[45]\/\d+\/\d+\.mvt$/.test(tile.url)), `street-level tiles: ${JSON.stringify(tiles)}`);
    const { roads, total } = await roadPixels(page, png);
    assert.ok(roads > total * 0.01, `road-coloured pixels: ${roads} of ${total}`);
    // Nothing moved the camera on the way: the saved one is still the one in storage.
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('korvane.camera'))), STATION);
  });

  it('drops a pin on right-click and sends exactly that point to the phone', async () => {
    // Connect the phonesim phone from the Device tool's panel.
    await page.getByRole('navigation', { name: 'Location tools' }).getByRole('button', { name: 'Device' }).click();
    const dock = page.getByRole('complementary', { name: 'Device controls' });
    await dock.getByRole('list', { name: 'iPhones' }).getByRole('button').first().waitFor();
    await dock.getByRole('button', { name: 'Connect', exact: true }).click();
    await dock.getByRole('list', { name: 'Connection steps' }).locator('li[data-mark="done"]').nth(4).waitFor({ timeout: READY_TIMEOUT_MS });
    // Right-click drops pins with the Quick Location tool.
    await page.getByRole('navigation', { name: 'Location tools' }).getByRole('button', { name: 'Quick Location' }).click();

    const canvas = page.getByRole('region', { name: 'Map' });
    const box = await canvas.boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { button: 'right' });
    const callout = page.getByRole('dialog', { name: 'Dropped pin' });
    await callout.waitFor();
    assert.equal(await page.locator('.pin.pin--provisional').count(), 1);
    const shown = await callout.locator('.callout__coordinate').textContent();
    await page.screenshot({ path: join(artifacts, 'map-pin.png') });

    // Keyboard: Tab reaches Activate, Enter presses it.
    const activate = callout.getByRole('button', { name: 'Activate' });
    await activate.focus();
    const before = rig.phonesimLines.length;
    await page.keyboard.press('Enter');
    await callout.waitFor({ state: 'detached' });
    const frame = sent.map((text) => JSON.parse(text)).find((message) => message.cmd === 'set_location');
    assert.ok(frame, `set_location was sent: ${sent.join('\n')}`);
    const { latitude, longitude } = frame.args.at;
    // The centre pixel is the saved camera's centre.
    assert.ok(Math.abs(longitude - STATION.center[0]) < 1e-4 && Math.abs(latitude - STATION.center[1]) < 1e-4, JSON.stringify(frame.args));
    assert.ok(shown.includes(latitude.toFixed(4)) || shown.includes(latitude.toFixed(5)), `callout shows ${shown}`);

    const deadline = Date.now() + 15_000;
    let recorded = null;
    while (!recorded && Date.now() < deadline) {
      recorded = rig.phonesimLines.slice(before).map((line) => JSON.parse(line)).find((line) => line.latitude !== null);
      if (!recorded) await page.waitForTimeout(200);
    }
    assert.ok(recorded, 'phonesim recorded a location');
    assert.equal(recorded.latitude, latitude);
    assert.equal(recorded.longitude, longitude);
  });

  it('names every map control and reaches the locate button from the keyboard', async () => {
    const locate = page.getByRole('button', { name: 'Show where this computer is' });
    await locate.waitFor();
    let reached = false;
    for (let presses = 0; presses < 30 && !reached; presses++) {
      await page.keyboard.press('Tab');
      reached = await locate.evaluate((button) => button === document.activeElement);
    }
    assert.ok(reached, 'the locate button is reachable with Tab');
    const unnamed = await page.evaluate(() =>
      [...document.querySelectorAll('.map-frame button, .map-frame [role="button"]')]
        .filter((element) => !(element.getAttribute('aria-label') || element.textContent.trim()))
        .map((element) => element.outerHTML.slice(0, 80)),
    );
    assert.deepEqual(unnamed, []);
  });
});
