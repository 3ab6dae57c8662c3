// The page from the keyboard, in a real browser against the real core: where the focus goes after
// Connect and after the settings sheet closes, and every screen's content inside a landmark (the
// axe-core "region" rule). phonesim is the phone. Screenshots land in e2e/artifacts/.
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { artifacts, MAP_PACK, missingReason, openPastTour, packsFolder, patient, startRig } from './harness.mjs';

const skip = missingReason([['the PMTiles fixture (tools/pmtiles-fixtures)', MAP_PACK]]);
if (skip) console.log(`# keyboard end-to-end tests skipped: ${skip}`);
const READY_TIMEOUT_MS = patient(45_000);
const SPLASH_TIMEOUT_MS = patient(60_000);
const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

/** Presses Tab until `target` has the focus. */
async function tabTo(page, target, presses = 40) {
  for (let pressed = 0; pressed < presses; pressed += 1) {
    if (await target.evaluate((element) => element === document.activeElement)) return;
    await page.keyboard.press('Tab');
  }
  throw new Error(`Tab never reached ${target}`);
}

/** The element with the focus, as role and name would read it. */
const focused = (page) =>
  page.evaluate(() => {
    const element = document.activeElement;
    return element === document.body ? 'the page' : `${element?.getAttribute('role') ?? element?.tagName.toLowerCase()} ${element?.getAttribute('aria-label') ?? element?.textContent?.trim()}`;
  });

/** What of the screen lies outside every landmark, by axe-core's "region" rule. */
async function outsideLandmarks(page) {
  await page.evaluate((source) => window.axe ?? (0, eval)(source), AXE);
  const { violations } = await page.evaluate(() => window.axe.run(document, { runOnly: { type: 'rule', values: ['region'] } }));
  return violations.flatMap((violation) => violation.nodes.map((node) => node.html.slice(0, 120)));
}

describe('the page from the keyboard', { skip: skip ?? false }, () => {
  let rig;
  let page;
  let tools;
  const packs = packsFolder();

  before(async () => {
    rig = await startRig({ env: { KORVANE_PACKS_DIR: packs } });
    page = rig.page;
    await openPastTour(rig, { center: [13.25, 53.555], zoom: 14 }, SPLASH_TIMEOUT_MS);
    tools = page.getByRole('navigation', { name: 'Location tools' });
  });

  after(async () => {
    await rig?.close();
    rmSync(packs, { recursive: true, force: true });
  });

  it('moves the focus from Connect to Disconnect once the phone connects', async () => {
    await tabTo(page, tools.getByRole('button', { name: 'Device' }));
    await page.keyboard.press('Enter');
    const dock = page.getByRole('complementary', { name: 'Device controls' });
    await tabTo(page, dock.getByRole('button', { name: 'Connect', exact: true }));
    await page.keyboard.press('Enter');
    await dock.getByRole('button', { name: 'Disconnect', exact: true }).waitFor({ timeout: READY_TIMEOUT_MS });
    await page.screenshot({ path: join(artifacts, 'keyboard-connected.png') });
    assert.equal(await focused(page), 'button Disconnect');
  });

  it('gives the focus back to the settings button when the sheet closes', async () => {
    const gear = page.getByRole('button', { name: 'Settings', exact: true });
    for (const close of ['Escape', 'the close button']) {
      await tabTo(page, gear);
      await page.keyboard.press('Enter');
      await page.getByRole('dialog', { name: 'Settings' }).waitFor();
      assert.equal(await focused(page), 'dialog Settings');
      if (close === 'Escape') await page.keyboard.press('Escape');
      else {
        await tabTo(page, page.getByRole('button', { name: 'Close settings' }));
        await page.keyboard.press('Enter');
      }
      await page.getByRole('dialog', { name: 'Settings' }).waitFor({ state: 'detached' });
      assert.equal(await focused(page), 'button Settings', `after ${close}`);
    }
  });

  it('keeps every screen inside landmarks', async () => {
    const screens = {
      'Quick Location': async () => tools.getByRole('button', { name: 'Quick Location' }).click(),
      Routes: async () => tools.getByRole('button', { name: 'Routes' }).click(),
      Device: async () => tools.getByRole('button', { name: 'Device' }).click(),
      Settings: async () => {
        await page.getByRole('button', { name: 'Settings', exact: true }).click();
        await page.getByRole('dialog', { name: 'Settings' }).waitFor();
      },
      'the onboarding guide': async () => {
        await page.keyboard.press('Escape');
        await tools.getByRole('button', { name: 'Device' }).click();
        const dock = page.getByRole('complementary', { name: 'Device controls' });
        await dock.getByRole('radio', { name: 'Multiple devices' }).click();
        await dock.getByRole('button', { name: 'Device setup' }).click();
        await page.getByRole('heading', { level: 1 }).first().waitFor();
      },
    };
    await page.locator('.map-attribution').waitFor();
    const found = {};
    for (const [name, open] of Object.entries(screens)) {
      await open();
      await page.waitForTimeout(300);
      const outside = await outsideLandmarks(page);
      if (outside.length > 0) found[name] = outside;
    }
    await page.screenshot({ path: join(artifacts, 'keyboard-onboarding.png') });
    assert.deepEqual(found, {});
  });
});
