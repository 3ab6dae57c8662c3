// What a person sees of the page's state in a real browser against the real core: the splash
// from the first frame, the Quick Location panel while the phone's link is retrying, and the
// place search used twice in a row (with a loopback geocoder). phonesim is the phone.
// Screenshots land in e2e/artifacts/.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { artifacts, MAP_PACK, missingReason, packsFolder, shellInvoke, startRig } from './harness.mjs';

const skip = missingReason([['the PMTiles fixture (tools/pmtiles-fixtures)', MAP_PACK]]);
if (skip) console.log(`# page state end-to-end tests skipped: ${skip}`);
const READY_TIMEOUT_MS = 45_000;
const SPLASH_TIMEOUT_MS = 60_000;
const STATION = { latitude: 53.562029, longitude: 13.261358 };

const splash = (page) => page.getByRole('main').filter({ hasText: 'Korvane Desktop' });

/** Opens the page near Neubrandenburg and waits for the splash to leave. */
async function openPage(rig) {
  await rig.page.addInitScript(() => {
    if (!localStorage.getItem('korvane.camera')) localStorage.setItem('korvane.camera', JSON.stringify({ center: [13.25, 53.555], zoom: 14 }));
    localStorage.setItem('korvane.tour', JSON.stringify({ v: 1, complete: true }));
  });
  await rig.page.goto(rig.url);
  try {
    await splash(rig.page).waitFor({ state: 'detached', timeout: SPLASH_TIMEOUT_MS });
  } catch (error) {
    const shown = await splash(rig.page).textContent().catch(() => '');
    throw new Error(`the splash stayed: ${shown}\n${error.message}\n${rig.logs()}`);
  }
}

/** A stand-in for the public geocoder: one place named after any query. */
async function startGeocoder() {
  const server = createServer((request, response) => {
    const query = new URL(request.url, 'http://127.0.0.1').searchParams.get('q') ?? '';
    const feature = {
      type: 'Feature',
      geometry: { type: 'Point', coordinates: [STATION.longitude, STATION.latitude] },
      properties: { name: `${query} Neubrandenburg`, osm_key: 'railway', osm_value: 'station', city: 'Neubrandenburg', country: 'Germany', type: 'house' },
    };
    response.writeHead(200, { 'Content-Type': 'application/json' });
    response.end(JSON.stringify({ type: 'FeatureCollection', features: query.length > 1 ? [feature] : [] }));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, url: `http://127.0.0.1:${server.address().port}` };
}

describe('the start-up splash', { skip: skip ?? false }, () => {
  let rig;

  before(async () => {
    rig = await startRig();
  });

  after(async () => {
    await rig?.close();
  });

  it('shows on the page ground before the page script has loaded, and gives way to the page', async () => {
    const { page } = rig;
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route(/\/assets\/.*\.js(\?|$)/, async (route) => {
      await held;
      await route.continue();
    });
    await page.goto(rig.url, { waitUntil: 'commit' });
    try {
      await splash(page).waitFor({ timeout: 10_000 });
      await page.waitForFunction(() => document.querySelector('main.splash img')?.naturalWidth > 0);
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(7, 7, 7)');
      assert.equal(await splash(page).evaluate((main) => getComputedStyle(main).position), 'fixed', 'the splash is styled');
      await page.screenshot({ path: join(artifacts, 'splash-early.png') });
    } finally {
      release();
    }
    // The page's own splash takes its place as the script mounts: never two at once.
    await page.locator('#early-splash').waitFor({ state: 'detached', timeout: SPLASH_TIMEOUT_MS });
    assert.ok((await page.locator('main.splash').count()) <= 1);
  });
});

describe('the Quick Location panel on a phone that drops', { skip: skip ?? false }, () => {
  let rig;

  before(async () => {
    rig = await startRig({ phones: 'phone-drops.json' });
  });

  after(async () => {
    await rig?.close();
  });

  it('names the retrying link in place of the live coordinate, in amber', async () => {
    const { page } = rig;
    await openPage(rig);
    const tools = page.getByRole('navigation', { name: 'Location tools' });
    await tools.getByRole('button', { name: 'Device' }).click();
    const device = page.getByRole('complementary', { name: 'Device controls' });
    await device.getByRole('button', { name: 'Connect', exact: true }).click();
    await device.getByRole('button', { name: 'Disconnect', exact: true }).waitFor({ timeout: READY_TIMEOUT_MS });
    await tools.getByRole('button', { name: 'Quick Location' }).click();
    const dock = page.getByRole('complementary', { name: 'Quick Location controls' });
    await dock.waitFor();
    // Every look of the live part of the panel, noted as it changes: a retry may pass quickly.
    await dock.evaluate((root) => {
      window.quickSeen = [];
      const note = () => {
        const caption = root.querySelector('.panel-caption[data-tier]');
        const coordinate = root.querySelector('p.mono');
        window.quickSeen.push({
          word: caption?.textContent.trim() ?? null,
          tier: caption?.dataset.tier ?? null,
          colour: caption ? getComputedStyle(caption).color : null,
          coordinate: coordinate?.textContent.trim() ?? null,
        });
      };
      new MutationObserver(note).observe(root, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    // The phone closes its heartbeat a second after the session is up; the next request notices.
    const deadline = Date.now() + READY_TIMEOUT_MS;
    let retry;
    while (!retry && Date.now() < deadline) {
      await shellInvoke(page, 'set_location', { at: STATION }).catch(() => {});
      await page.waitForTimeout(300);
      retry = (await page.evaluate(() => window.quickSeen)).find((look) => /^Retrying \d+\/\d+$/.test(look.word ?? ''));
      if (retry && (await dock.locator('.panel-caption[data-tier]').count()) > 0) {
        await page.screenshot({ path: join(artifacts, 'quick-retrying.png') });
      }
    }
    const seen = await page.evaluate(() => window.quickSeen);
    assert.ok(retry, `the panel never named the retry: ${JSON.stringify(seen.slice(-5))}`);
    assert.equal(retry.coordinate, null, 'no live coordinate while the link retries');
    assert.equal(retry.tier, 'warn');
    assert.equal(retry.colour, 'rgb(203, 174, 84)', 'amber, the warning text colour');
    assert.ok(seen.some((look) => look.word === null && /^53\.56/.test(look.coordinate ?? '')), 'the coordinate shows while the link is ready');
  });
});

describe('the place search used twice', { skip: skip ?? false }, () => {
  let rig;
  let geocoder;
  const packs = packsFolder();

  before(async () => {
    geocoder = await startGeocoder();
    rig = await startRig({ env: { KORVANE_GEOCODER_URL: geocoder.url, KORVANE_PACKS_DIR: packs } });
  });

  after(async () => {
    await rig?.close();
    geocoder?.server.close();
    rmSync(packs, { recursive: true, force: true });
  });

  it('opens the suggestions again for a new query after a choice and after Escape', async () => {
    const { page } = rig;
    await openPage(rig);
    const box = page.getByRole('combobox', { name: 'Search an address, place or category' });
    const list = page.getByRole('listbox', { name: 'Address suggestions' });
    await box.click();
    await box.pressSequentially('Bahnhof');
    await list.getByRole('option', { name: /Bahnhof Neubrandenburg/ }).waitFor();
    await box.press('ArrowDown');
    await box.press('Enter');
    await list.waitFor({ state: 'hidden' });
    assert.equal(await box.evaluate((element) => element === document.activeElement), true, 'the box keeps the focus');

    await box.fill('');
    await box.pressSequentially('Markt');
    await list.getByRole('option', { name: /Markt Neubrandenburg/ }).waitFor({ timeout: 10_000 });
    await page.screenshot({ path: join(artifacts, 'search-second.png') });
    await box.press('Escape');
    await list.waitFor({ state: 'hidden' });
    await box.pressSequentially('platz');
    await list.getByRole('option', { name: /Marktplatz Neubrandenburg/ }).waitFor({ timeout: 10_000 });
  });
});
