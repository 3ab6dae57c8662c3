// The Routes panel while a route plays, in a real browser against the real core: the progress
// rail where the rail has a width (coming back to the panel, a narrower rail, reduced motion), and
// what the panel says when the phone goes away. phonesim is the phone. Screenshots land in
// e2e/artifacts/.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { artifacts, MAP_PACK, missingReason, openPastTour, packsFolder, patient, shellInvoke, startRig, stop, until } from './harness.mjs';

const skip = missingReason([['the PMTiles fixture (tools/pmtiles-fixtures)', MAP_PACK]]);
if (skip) console.log(`# live route end-to-end tests skipped: ${skip}`);
const READY_TIMEOUT_MS = patient(45_000);
const SPLASH_TIMEOUT_MS = patient(60_000);
// A straight 1.5 km driven at the top speed, looping: about 3.7 % of the rail a second.
const PLAN = {
  points: [
    { latitude: 53.56, longitude: 13.25 },
    { latitude: 53.5735, longitude: 13.25 },
  ],
  mode: 'driving',
  speed_mps: 55,
  completion: 'loop',
  realism: false,
  seed: null,
};
// How far the fill may trail the percentage: one fix's move (3.7 %), the rounding of the
// percentage and a pixel.
const TRAIL = 0.06;

/**
 * Notes the rail on every frame (its width, the share its fill covers on screen, the progress it
 * announces), and counts every change of the fill's scale and of the announced progress, drawn or
 * not.
 */
function watchRail(page) {
  return page.evaluate(() => {
    window.railLooks = [];
    window.railChanges = { fill: 0, progress: 0 };
    let watched = null;
    const changes = new MutationObserver((records) => {
      for (const record of records) window.railChanges[record.attributeName === 'style' ? 'fill' : 'progress'] += 1;
    });
    const look = () => {
      const rail = document.querySelector('[role="progressbar"][aria-label="Route progress"]');
      const fill = rail?.firstElementChild;
      if (rail !== watched) {
        changes.disconnect();
        if (rail) changes.observe(rail, { subtree: true, attributes: true, attributeFilter: ['style', 'aria-valuenow'] });
        watched = rail;
      }
      if (rail && fill) {
        const width = rail.getBoundingClientRect().width;
        window.railLooks.push({
          at: performance.now(),
          width,
          shown: width > 0 ? fill.getBoundingClientRect().width / width : null,
          progress: Number(rail.getAttribute('aria-valuenow')) / 100,
        });
      } else {
        window.railLooks.push({ at: performance.now(), width: null });
      }
      requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
}

/** The rail's looks noted since `from` (a page time in milliseconds). */
const railLooks = (page, from = 0) => page.evaluate((since) => window.railLooks.filter((look) => look.at >= since), from);
const pageNow = (page) => page.evaluate(() => performance.now());

/** Waits until the route's progress lies in a stretch where no lap ends soon. */
async function midLap(page, low = 0.2, high = 0.6) {
  await until(`the route between ${low} and ${high}`, async () => {
    const [look] = (await railLooks(page, (await pageNow(page)) - 100)).slice(-1);
    return look?.progress >= low && look.progress <= high;
  });
}

/** Looks on which the fill is off the percentage by more than a fix's move. */
const astray = (looks) => looks.filter((look) => look.width === null || look.shown === null || Math.abs(look.shown - look.progress) > TRAIL);

/** How many times the fill and the announced progress changed while `during` ran. */
async function changesDuring(page, during) {
  const before = await page.evaluate(() => ({ ...window.railChanges }));
  await during();
  const after = await page.evaluate(() => ({ ...window.railChanges }));
  return { fill: after.fill - before.fill, progress: after.progress - before.progress };
}

describe('the Routes panel while a route plays', { skip: skip ?? false }, () => {
  let rig;
  let page;
  let tools;
  let routes;
  const packs = packsFolder();

  before(async () => {
    rig = await startRig({ env: { KORVANE_PACKS_DIR: packs } });
    page = rig.page;
    await openPastTour(rig, { center: [13.25, 53.565], zoom: 13 }, SPLASH_TIMEOUT_MS);
    tools = page.getByRole('navigation', { name: 'Location tools' });
    routes = page.getByRole('complementary', { name: 'Routes controls' });

    // One failed reconnection is enough for a fault (the setting holds for sessions opened later).
    const config = await shellInvoke(page, 'config_get', {});
    await shellInvoke(page, 'config_set', { config: { ...config, attempts_before_fault: 1 } });
    await tools.getByRole('button', { name: 'Device' }).click();
    const device = page.getByRole('complementary', { name: 'Device controls' });
    await device.getByRole('button', { name: 'Connect', exact: true }).click();
    await device.getByRole('button', { name: 'Disconnect', exact: true }).waitFor({ timeout: READY_TIMEOUT_MS });
    await until('a ready link', async () => (await shellInvoke(page, 'session_snapshot', {}))[0]?.state?.link?.link === 'ready', READY_TIMEOUT_MS);
    await shellInvoke(page, 'start_route', { plan: PLAN });
    await tools.getByRole('button', { name: 'Routes' }).click();
    await routes.getByText('Playing').waitFor();
    await watchRail(page);
  });

  after(async () => {
    await rig?.close();
    rmSync(packs, { recursive: true, force: true });
  });

  it('steps the fill to each fix, one pixel at a time, and jumps to it under reduced motion', async () => {
    for (const reducedMotion of ['no-preference', 'reduce']) {
      await page.emulateMedia({ reducedMotion });
      // A move under way goes on to its end.
      await page.waitForTimeout(1200);
      await midLap(page, 0.1, 0.5);
      const from = await pageNow(page);
      const { fill, progress } = await changesDuring(page, () => page.waitForTimeout(3000));
      const looks = await railLooks(page, from);
      assert.ok(progress >= 2, `the route moved: ${progress} fixes in 3 s`);
      if (reducedMotion === 'reduce') assert.ok(fill <= progress + 1, `${fill} fill changes for ${progress} fixes: no steps in between`);
      else assert.ok(fill >= 4 * progress, `${fill} fill changes for ${progress} fixes: a few pixels a step`);
      assert.deepEqual(astray(looks), [], 'the fill keeps up with the percentage');
    }
    await page.emulateMedia({ reducedMotion: 'no-preference' });
  });

  it('shows the position at once when the panel comes back', async () => {
    await midLap(page, 0.3, 0.6);
    await tools.getByRole('button', { name: 'Device' }).click();
    await routes.waitFor({ state: 'detached' });
    await page.waitForTimeout(1500);
    const from = await pageNow(page);
    await tools.getByRole('button', { name: 'Routes' }).click();
    await page.waitForTimeout(1200);
    await page.screenshot({ path: join(artifacts, 'routes-rail-back.png') });
    const looks = (await railLooks(page, from)).filter((look) => look.width !== null);
    assert.ok(looks.length > 10, `the rail was seen on ${looks.length} frames`);
    assert.deepEqual(astray(looks), [], 'from its first frame the fill stands at the percentage');
  });

  it('rescales the fill at once when the rail narrows', async () => {
    await midLap(page, 0.3, 0.6);
    const from = await pageNow(page);
    // The dock and with it the rail narrow by a third, as a narrower layout would make them.
    const before = await routes.getByRole('progressbar', { name: 'Route progress' }).evaluate((rail) => rail.getBoundingClientRect().width);
    await page.evaluate(() => document.documentElement.style.setProperty('--dock-width', '220px'));
    await until('the narrower rail', async () => (await railLooks(page, from)).some((look) => look.width < before - 50));
    await page.waitForTimeout(600);
    const looks = await railLooks(page, from);
    await page.evaluate(() => document.documentElement.style.removeProperty('--dock-width'));
    assert.ok(new Set(looks.map((look) => look.width)).size >= 2, 'the rail changed its width');
    assert.deepEqual(astray(looks), [], 'the fill stands at the percentage on the narrower rail');
  });

  it('says why the route stopped, and shows no live speed or ETA, when the phone goes away', async () => {
    await stop(rig.phonesim);
    const caption = routes.locator('.panel-caption[data-tier="fault"]');
    await caption.waitFor({ timeout: READY_TIMEOUT_MS });
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(artifacts, 'routes-phone-gone.png') });
    assert.equal(await caption.textContent(), 'Fault');
    const readout = (term) => routes.locator('dt', { hasText: term }).locator('xpath=following-sibling::dd').first();
    assert.equal(await readout('Speed').textContent(), '—');
    assert.equal(await readout('ETA').textContent(), '—');
    assert.notEqual(await readout('Speed').evaluate((dd) => getComputedStyle(dd).color), 'rgb(255, 255, 255)', 'dimmed');
    const reason = routes.getByRole('alert');
    const [message, hint] = await reason.locator('p').allTextContents();
    assert.ok(message && hint, 'a message and a hint');

    // The same words as the Device panel's.
    await tools.getByRole('button', { name: 'Device' }).click();
    const device = page.getByRole('complementary', { name: 'Device controls' }).getByRole('alert').filter({ hasText: message });
    assert.deepEqual((await device.locator('p').allTextContents()).slice(0, 2), [message, hint]);
    await page.screenshot({ path: join(artifacts, 'device-phone-gone.png') });
  });
});
