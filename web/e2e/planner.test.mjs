// The location tools in a real browser against the real core: the device panel and its checklist,
// the status chip, the place search (with a loopback geocoder), the route planner on a road pack
// and a PMTiles pack built from the Neubrandenburg extract, and several phones playing at once.
// phonesim is the phone. Screenshots land in e2e/artifacts/.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { artifacts, fixturesDir, MAP_PACK, mapDrawn, missingReason, packsFolder, shellInvoke, startRig, until } from './harness.mjs';

const ROAD_PACK = join(fixturesDir, 'roads/neubrandenburg.rgraph');
const skip = missingReason([
  ['the road pack', ROAD_PACK],
  ['the PMTiles fixture', MAP_PACK],
]);
if (skip) console.log(`# planner end-to-end tests skipped: ${skip}`);

const FIRST = { udid: '00008110-0000E2E00000001E', name: 'Test iPhone' };
const SECOND = { udid: '00008120-0000E2E00000002E', name: 'Second iPhone' };
const STATION = { latitude: 53.562029, longitude: 13.261358 };
const READY_TIMEOUT_MS = 45_000;
// The map draws in software in headless Chromium; the splash waits for its first frame.
const SPLASH_TIMEOUT_MS = 60_000;

/** A stand-in for the public geocoder: one station for any query with "bahnhof" in it. */
async function startGeocoder() {
  const queries = [];
  const server = createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const query = url.searchParams.get('q') ?? '';
    queries.push(query);
    const features = /bahnhof/i.test(query)
      ? [
          {
            type: 'Feature',
            geometry: { type: 'Point', coordinates: [STATION.longitude, STATION.latitude] },
            properties: { name: 'Bahnhof Neubrandenburg', osm_key: 'railway', osm_value: 'station', city: 'Neubrandenburg', country: 'Germany', type: 'house' },
          },
        ]
      : [];
    response.writeHead(200, { 'Content-Type': 'application/json' });
    response.end(JSON.stringify({ type: 'FeatureCollection', features }));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, queries, url: `http://127.0.0.1:${server.address().port}` };
}

/** phonesim's location lines for one phone, from line `from` on. */
function fixesOf(rig, udid, from = 0) {
  return rig.phonesimLines
    .slice(from)
    .map((line) => JSON.parse(line))
    .filter((fix) => fix.udid === udid && fix.latitude !== null);
}

/** Metres from a point to the nearest segment of a path, on a local flat projection. */
function distanceToPath(point, path) {
  const scale = Math.cos((point.latitude * Math.PI) / 180) * 111_320;
  const xy = (p) => [(p.longitude - point.longitude) * scale, (p.latitude - point.latitude) * 110_540];
  let best = Infinity;
  for (let i = 1; i < path.length; i += 1) {
    const [ax, ay] = xy(path[i - 1]);
    const [bx, by] = xy(path[i]);
    const [dx, dy] = [bx - ax, by - ay];
    const t = Math.max(0, Math.min(1, -(ax * dx + ay * dy) / (dx * dx + dy * dy || 1)));
    best = Math.min(best, Math.hypot(ax + t * dx, ay + t * dy));
  }
  return best;
}

/** Controls in a region without an accessible name. */
function unnamedControls(page, selector) {
  return page.locator(selector).evaluate((root) =>
    [...root.querySelectorAll('button, input, select, [role="radio"], [role="option"]')]
      .filter((control) => !(control.getAttribute('aria-label') || control.textContent.trim() || control.labels?.[0]?.textContent.trim()))
      .map((control) => control.outerHTML.slice(0, 80)),
  );
}

/**
 * Opens the page with the camera already near the station: a close view needs few tiles, so the
 * software-drawn map is ready well inside the page's start-up limit on a loaded machine.
 */
async function openPage(rig) {
  await rig.page.addInitScript(() => {
    if (!localStorage.getItem('korvane.camera')) {
      localStorage.setItem('korvane.camera', JSON.stringify({ center: [13.25, 53.555], zoom: 14 }));
    }
  });
  await rig.page.goto(rig.url);
  await rig.page.getByRole('main').filter({ hasText: 'Korvane Desktop' }).waitFor({ state: 'detached', timeout: SPLASH_TIMEOUT_MS });
}

describe('the location tools', { skip: skip ?? false }, () => {
  let rig;
  let page;
  let geocoder;
  const packs = packsFolder();

  before(async () => {
    geocoder = await startGeocoder();
    rig = await startRig({
      phones: 'phones-two.json',
      env: { KORVANE_GEOCODER_URL: geocoder.url, KORVANE_ROAD_PACK: ROAD_PACK, KORVANE_PACKS_DIR: packs },
    });
    page = rig.page;
    page.on('pageerror', (error) => console.log(`# page error: ${error.message}`));
    await openPage(rig);
    await mapDrawn(page);
    // The map covers the window, so that right-clicks land on it.
    const height = await page.evaluate(() => document.querySelector('canvas.maplibregl-canvas')?.getBoundingClientRect().height ?? 0);
    assert.ok(height >= (await page.evaluate(() => window.innerHeight)) / 2, `the map canvas is ${height} px high`);
  });

  after(async () => {
    await rig?.close();
    geocoder?.server.close();
    rmSync(packs, { recursive: true, force: true });
  });

  it('walks the device panel from two listed phones to one connected and ready', async () => {
    // The Device tool from the keyboard: Tab to its pill, then Enter.
    const tool = page.getByRole('navigation', { name: 'Location tools' }).getByRole('button', { name: 'Device' });
    for (let presses = 0; presses < 30 && !(await tool.evaluate((button) => button === document.activeElement)); presses++) {
      await page.keyboard.press('Tab');
    }
    await page.keyboard.press('Enter');
    const dock = page.getByRole('complementary', { name: 'Device controls' });
    await dock.getByText('More than one iPhone is connected.').waitFor();

    await dock.getByRole('radio', { name: 'Multiple devices' }).click();
    await dock.getByRole('button', { name: new RegExp(`^${FIRST.name}`) }).click();
    await dock.getByRole('radio', { name: 'One device' }).click();
    assert.equal(await dock.getByRole('list', { name: 'iPhones' }).getByRole('button').count(), 1, 'one mode lists the chosen phone');
    await dock.getByRole('button', { name: 'Connect', exact: true }).click();

    const steps = dock.getByRole('list', { name: 'Connection steps' }).getByRole('listitem');
    try {
      await until('every connection step done', async () => (await steps.evaluateAll((rows) => rows.filter((row) => row.dataset.mark === 'done').length)) === 5, READY_TIMEOUT_MS);
    } finally {
      await page.screenshot({ path: join(artifacts, 'device-panel.png') });
    }
    await dock.getByRole('button', { name: 'Disconnect', exact: true }).waitFor();
    assert.deepEqual(await unnamedControls(page, 'aside[aria-label="Device controls"]'), []);
  });

  it('searches a place and flies there', async () => {
    const box = page.getByRole('combobox', { name: 'Search an address, place or category' });
    await box.fill('Bahnhof');
    const option = page.getByRole('listbox', { name: 'Address suggestions' }).getByRole('option', { name: /Bahnhof Neubrandenburg/ });
    await option.waitFor();
    await page.screenshot({ path: join(artifacts, 'search-panel.png') });
    assert.equal(geocoder.queries.at(-1), 'Bahnhof', 'the text as typed reaches the geocoder');
    await box.press('ArrowDown');
    assert.equal(await box.getAttribute('aria-activedescendant'), 'place-option-0');
    await box.press('Enter');
    assert.equal(await box.inputValue(), 'Bahnhof Neubrandenburg');
    await until('the map centred on the station', () =>
      page.evaluate(({ latitude, longitude }) => {
        const numbers = (localStorage.getItem('korvane.camera') ?? '').match(/-?\d+\.\d+/g)?.map(Number) ?? [];
        return numbers.some((n) => Math.abs(n - latitude) < 1e-3) && numbers.some((n) => Math.abs(n - longitude) < 1e-3);
      }, STATION),
    );
  });

  it('plans a three-point driving route by right-clicking, and the phone plays it', async () => {
    await page.getByRole('navigation', { name: 'Location tools' }).getByRole('button', { name: 'Routes' }).click();
    const dock = page.getByRole('complementary', { name: 'Routes controls' });
    await dock.getByRole('radio', { name: 'Drive' }).click();
    // Three points around the found station, on the map's canvas and clear of the search box.
    await page.keyboard.press('Escape');
    const frame = await page.locator('canvas.maplibregl-canvas').boundingBox();
    const centre = { x: frame.x + frame.width / 2, y: frame.y + frame.height / 2 };
    const reach = Math.min(120, frame.height / 2 - 50);
    for (const [dx, dy] of [[-1.4, -0.5], [0.3, 1], [1.5, -0.3]]) {
      await page.mouse.click(centre.x + dx * reach, centre.y + dy * reach, { button: 'right' });
      await page.waitForTimeout(150);
    }
    try {
      await dock.getByText('Following roads in Neubrandenburg.').waitFor({ timeout: 20_000 });
    } finally {
      await page.screenshot({ path: join(artifacts, 'planner.png') });
    }
    const rows = dock.getByRole('list', { name: 'Waypoints' }).getByRole('listitem');
    assert.equal(await rows.count(), 3);
    const readout = async (term) => dock.locator('dt', { hasText: term }).locator('xpath=following-sibling::dd').first().textContent();
    assert.match(await readout('Distance'), /^\d[\d.,]* (m|km|ft|mi)$/);
    assert.match(await readout('ETA'), /^\d+:\d\d(:\d\d)?$/);
    assert.deepEqual(await unnamedControls(page, 'aside[aria-label="Routes controls"]'), []);

    // The road geometry the page plans for the listed waypoints, to compare the phone's fixes with.
    const waypoints = (await rows.locator('.mono').allTextContents()).map((text) => {
      const [latitude, longitude] = text.split(',').map(Number);
      return { latitude, longitude };
    });
    const route = await shellInvoke(page, 'plan_route', { waypoints, mode: 'driving' });

    const from = rig.phonesimLines.length;
    await dock.getByRole('button', { name: 'Start route' }).click();
    await dock.getByText('Playing').waitFor({ timeout: 10_000 });
    const fixes = await until('five fixes along the route', () => {
      const seen = fixesOf(rig, FIRST.udid, from);
      return seen.length >= 5 && seen;
    });
    for (const fix of fixes) assert.ok(distanceToPath(fix, route.points) < 40, `fix ${JSON.stringify(fix)} lies on the route`);
    assert.ok(new Set(fixes.map((fix) => `${fix.latitude},${fix.longitude}`)).size > 1, 'the phone moves');
  });

  it('plays on two phones at once in multiple mode, and going back to one closes the other', async () => {
    const tools = page.getByRole('navigation', { name: 'Location tools' });
    await tools.getByRole('button', { name: 'Device' }).click();
    const dock = page.getByRole('complementary', { name: 'Device controls' });
    await dock.getByRole('radio', { name: 'Multiple devices' }).click();
    await dock.getByRole('button', { name: 'Connect all', exact: true }).click();
    const second = dock.getByRole('button', { name: new RegExp(`^${SECOND.name}`) });
    await second.getByText(/^(Ready|Live)$/).waitFor({ timeout: READY_TIMEOUT_MS });

    // A route started now goes to both sessions.
    await tools.getByRole('button', { name: 'Routes' }).click();
    const routes = page.getByRole('complementary', { name: 'Routes controls' });
    await routes.getByRole('button', { name: 'Deactivate' }).click();
    const from = rig.phonesimLines.length;
    await routes.getByRole('button', { name: 'Start route' }).click();
    await until('fixes on both phones', () => fixesOf(rig, FIRST.udid, from).length >= 3 && fixesOf(rig, SECOND.udid, from).length >= 3);

    await tools.getByRole('button', { name: 'Device' }).click();
    await dock.getByRole('button', { name: new RegExp(`^${FIRST.name}`) }).click();
    await dock.getByRole('radio', { name: 'One device' }).click();
    const open = await until('one session left', async () => {
      const snapshot = await shellInvoke(page, 'session_snapshot', {});
      return snapshot.length === 1 && snapshot;
    });
    assert.equal(open[0].udid, FIRST.udid, 'the selected phone keeps its session');
  });
});

describe('the status chip', { skip: skip ?? false }, () => {
  let rig;

  before(async () => {
    rig = await startRig({ phones: 'phone-drops.json' });
  });

  after(async () => {
    await rig?.close();
  });

  it('shows the retry in amber when phonesim drops the phone', async () => {
    const { page } = rig;
    await openPage(rig);
    await page.getByRole('navigation', { name: 'Location tools' }).getByRole('button', { name: 'Device' }).click();
    const dock = page.getByRole('complementary', { name: 'Device controls' });
    await dock.getByRole('button', { name: 'Connect', exact: true }).click();
    await dock.getByRole('button', { name: 'Disconnect', exact: true }).waitFor({ timeout: READY_TIMEOUT_MS });
    // Every look of the chip, noted as it changes: a retry may pass quickly.
    await page.evaluate(() => {
      window.chipSeen = [];
      new MutationObserver(() => {
        const chip = document.querySelector('[role="status"][aria-label="Phone status"]');
        if (chip) window.chipSeen.push({ text: chip.textContent.trim(), tier: chip.dataset.tier, colour: getComputedStyle(chip).color });
      }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    // The phone closes its heartbeat a second after the session is up; the next request notices.
    const retry = await until('a retrying link', async () => {
      await shellInvoke(page, 'set_location', { at: STATION }).catch(() => {});
      const seen = await page.evaluate(() => window.chipSeen);
      return seen.find((look) => /^Retrying \d+\/\d+$/.test(look.text));
    });
    await page.screenshot({ path: join(artifacts, 'status-chip.png') });
    assert.equal(retry.tier, 'warn');
    assert.equal(retry.colour, 'rgb(203, 174, 84)', 'amber, the warning text colour');
  });
});
