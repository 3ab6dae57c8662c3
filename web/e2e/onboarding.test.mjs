// The onboarding guide and the settings pages in a real browser against the real core, with
// phonesim as the phone: reached and used with the keyboard alone. Screenshots land in
// e2e/artifacts/.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { artifacts, MAP_PACK, mapDrawn, missingReason, packsFolder, startRig } from './harness.mjs';

/** A map pack, so that the tour has a map to right-click. */
const noMapPack = missingReason([['the PMTiles fixture', MAP_PACK]]);
if (noMapPack) console.log(`# the tour test is skipped: ${noMapPack}`);

/** Time allowed for the guide to walk its stages to a ready phone, in milliseconds. */
const READY_TIMEOUT_MS = 60_000;

/** Opens the page with extra query parameters and waits for the splash to leave. */
async function open(rig, query) {
  await rig.page.goto(`${rig.url}&${query}`);
  await rig.page.getByRole('main').filter({ hasText: 'Korvane Desktop' }).waitFor({ state: 'detached', timeout: 30_000 });
}

/** Presses Tab until the element has the focus; fails when it never gets it. */
async function tabTo(page, locator, what, presses = 40) {
  await locator.waitFor();
  for (let i = 0; i < presses; i++) {
    if (await locator.evaluate((element) => element === document.activeElement)) return;
    await page.keyboard.press('Tab');
  }
  assert.fail(`${what} cannot be reached with Tab`);
}

/** Tab to a button and press Enter on it. */
async function press(page, locator, what) {
  await tabTo(page, locator, what);
  await page.keyboard.press('Enter');
}

/** A browser-shell test hook. */
async function hook(rig, method, path, body) {
  const answer = await fetch(`${rig.origin}/__test/${path}?token=${rig.token}`, {
    method,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.ok(answer.ok, `${method} /__test/${path} answered ${answer.status}`);
  return answer.status === 204 ? null : answer.json();
}

/** Records the name of every command the page sends over the bridge's WebSocket. */
function recordCommands(page) {
  const commands = [];
  page.on('websocket', (socket) =>
    socket.on('framesent', ({ payload }) => {
      try {
        const { cmd } = JSON.parse(String(payload));
        if (typeof cmd === 'string') commands.push(cmd);
      } catch {
        // Not a command frame.
      }
    }),
  );
  return commands;
}

const invoke = (page, cmd, args = {}) => page.evaluate(([name, values]) => window.__KORVANE_SHELL__.invoke(name, values), [cmd, args]);

/** A disk-image folder for the simulated phone: a build manifest and the files it names. */
function writeDiskImageFolder(folder) {
  const manifest = `<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>BuildIdentities</key><array><dict>
<key>ApBoardID</key><string>0x0C</string><key>ApChipID</key><string>0x8120</string><key>Info</key><dict/>
<key>Manifest</key><dict>
<key>PersonalizedDMG</key><dict><key>Digest</key><data>AQID</data><key>Info</key><dict><key>Path</key><string>Firmware/DeveloperDiskImage.dmg</string></dict><key>Trusted</key><true/></dict>
<key>LoadableTrustCache</key><dict><key>Info</key><dict><key>Path</key><string>Firmware/DeveloperDiskImage.dmg.trustcache</string>
<key>RestoreRequestRules</key><array><dict><key>Actions</key><dict><key>EPRO</key><true/></dict><key>Conditions</key><dict><key>ApRawProductionMode</key><true/><key>ApRequiresImage4</key><true/></dict></dict></array></dict><key>Trusted</key><true/></dict>
</dict></dict></array></dict></plist>
`;
  mkdirSync(join(folder, 'Restore', 'Firmware'), { recursive: true });
  writeFileSync(join(folder, 'Restore', 'BuildManifest.plist'), manifest);
  writeFileSync(join(folder, 'Restore', 'Firmware', 'DeveloperDiskImage.dmg'), 'I'.repeat(70_000));
  writeFileSync(join(folder, 'Restore', 'Firmware', 'DeveloperDiskImage.dmg.trustcache'), 'trust-cache-bytes');
  return folder;
}

/** A stand-in for the image-signing service: every request gets the same ticket. */
async function startSigningService() {
  const ticket = Buffer.from([0x30, 0x82, 0x54, 0x49, 0x43, 0x4b, 0x45, 0x54]).toString('base64');
  const signed = `<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>ApImg4Ticket</key><data>${ticket}</data></dict></plist>`;
  const server = createServer((request, response) => {
    request.resume();
    request.on('end', () => {
      response.writeHead(200, { 'Content-Type': 'text/plain' });
      response.end(`STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=${signed}`);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, url: `http://127.0.0.1:${server.address().port}/` };
}

describe('onboarding and settings with a ready phone', () => {
  let rig;
  let page;
  let commands;
  const packs = packsFolder();

  before(async () => {
    rig = await startRig({ env: { KORVANE_PACKS_DIR: packs } });
    page = rig.page;
    commands = recordCommands(page);
    page.on('pageerror', (error) => console.log(`# page error: ${error.message}`));
  });

  after(async () => {
    await rig?.close();
    rmSync(packs, { recursive: true, force: true });
  });

  it('walks from Welcome to a ready phone with the keyboard', async () => {
    await open(rig, 'onboarding=1');
    const heading = page.getByRole('heading', { level: 1 });
    await heading.filter({ hasText: "Hey there. Let's get started." }).waitFor();
    await page.screenshot({ path: join(artifacts, 'onboarding-welcome.png') });
    await press(page, page.getByRole('button', { name: 'Continue' }), 'Continue on Welcome');
    await heading.filter({ hasText: 'Plug in your iPhone.' }).waitFor();
    await press(page, page.getByRole('button', { name: 'Continue' }), 'Continue on Plug');
    const connect = page.getByRole('button', { name: 'Connect' });
    await connect.waitFor();
    assert.equal(await connect.isEnabled(), true);
    await page.screenshot({ path: join(artifacts, 'onboarding-waiting.png') });
    await press(page, connect, 'Connect');
    await heading.filter({ hasText: 'Setting up...' }).waitFor();
    await page.getByText('Software tunnel').waitFor({ timeout: 20_000 });
    await page.screenshot({ path: join(artifacts, 'onboarding-connecting.png') });
    await page.locator('.onboarding').waitFor({ state: 'detached', timeout: READY_TIMEOUT_MS });
    const sessions = await invoke(page, 'session_snapshot');
    assert.equal(sessions.length, 1);
    assert.equal(sessions[0].state.link.link, 'ready');
  });

  it('reaches every settings page with the keyboard', async () => {
    await press(page, page.getByRole('button', { name: 'Settings' }), 'the settings button');
    const dialog = page.getByRole('dialog', { name: 'Settings' });
    await dialog.waitFor();
    const checks = {
      Units: () => dialog.getByRole('radiogroup', { name: 'Distance' }),
      Movement: () => dialog.getByRole('slider'),
      Device: () => dialog.getByRole('radiogroup', { name: 'On close' }),
      Updates: () => dialog.getByText('Installed version'),
      Feedback: () => dialog.getByRole('textbox'),
      About: () => dialog.getByText('Map packs'),
    };
    for (const [name, content] of Object.entries(checks)) {
      await press(page, dialog.getByRole('button', { name, exact: true }), `the ${name} page`);
      await content().waitFor();
      await page.screenshot({ path: join(artifacts, `settings-${name.toLowerCase()}.png`) });
    }
    // The Units page's choices answer to the arrow keys.
    await press(page, dialog.getByRole('button', { name: 'Units', exact: true }), 'the Units page');
    await tabTo(page, dialog.getByRole('radio', { checked: true }).first(), 'the Distance choice');
    await page.keyboard.press('ArrowRight');
    const sample = dialog.locator('.settings-sample');
    await sample.filter({ hasText: / (ft|mi)$/ }).or(sample.filter({ hasText: / (m|km)$/ })).waitFor();
    await page.keyboard.press('ArrowLeft');
  });

  it('"Leave it set" makes the core keep the location on quit', async () => {
    const dialog = page.getByRole('dialog', { name: 'Settings' });
    await press(page, dialog.getByRole('button', { name: 'Device', exact: true }), 'the Device page');
    const reset = dialog.getByRole('radio', { name: 'Reset to real' });
    await reset.waitFor();
    assert.equal(await reset.getAttribute('aria-checked'), 'true');
    await tabTo(page, reset, 'the On close choice');
    await page.keyboard.press('ArrowRight');
    await dialog.getByRole('radio', { name: 'Leave it set', checked: true }).waitFor();
    await page.waitForFunction(async () => (await window.__KORVANE_SHELL__.invoke('config_get', {})).clear_on_quit === false);
    const config = await invoke(page, 'config_get');
    assert.equal(config.clear_on_quit, false);
  });

  it('a cancelled folder picker sends nothing; a chosen disk-image folder is imported', async () => {
    const dialog = page.getByRole('dialog', { name: 'Settings' });
    await hook(rig, 'POST', 'dialog', null);
    const importButton = dialog.getByRole('button', { name: /^Import (folder|another build)$/ });
    await press(page, importButton, 'Import folder');
    for (let i = 0; i < 50 && (await hook(rig, 'GET', 'dialog')).length === 0; i++) await new Promise((r) => setTimeout(r, 100));
    const requests = await hook(rig, 'GET', 'dialog');
    assert.equal(requests.length, 1);
    assert.equal(requests[0].title, 'Choose the Developer Disk Image folder');
    await importButton.and(page.locator(':enabled')).waitFor();
    assert.deepEqual(commands.filter((cmd) => cmd === 'ddi_import'), []);

    const folder = writeDiskImageFolder(join(rig.home, 'my-ddi'));
    await hook(rig, 'POST', 'dialog', folder);
    await press(page, importButton, 'Import folder');
    await page.getByText('Developer disk image imported.').waitFor({ timeout: 20_000 });
    const answer = await invoke(page, 'ddi_path');
    assert.equal(typeof answer.path, 'string');
    await dialog.getByText(answer.path).waitFor();
    assert.deepEqual(commands.filter((cmd) => cmd === 'ddi_import'), ['ddi_import']);
    await page.screenshot({ path: join(artifacts, 'settings-device-imported.png') });
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });

  it('?tour=1 walks every step of the tour on the connected phone', { skip: noMapPack ?? false }, async () => {
    await open(rig, 'tour=1');
    await mapDrawn(page);
    const card = (title) => page.getByRole('dialog', { name: title });
    // The phone is already connected and ready: the tour starts and counts from "drop".
    await card('Drop a location').getByText('1 of 6').waitFor({ timeout: 15_000 });
    await page.screenshot({ path: join(artifacts, 'tour-drop.png') });
    const map = await page.locator('canvas.maplibregl-canvas').boundingBox();
    const reach = Math.min(120, map.height / 2 - 50);
    const at = (dx, dy) => [map.x + map.width / 2 + dx * reach, map.y + map.height / 2 + dy * reach];
    await page.mouse.click(...at(-1, 0), { button: 'right' });
    await card('Send it to your iPhone').waitFor({ timeout: 10_000 });
    await page.screenshot({ path: join(artifacts, 'tour-callout.png') });
    await page.locator('[data-tour="callout"]').getByRole('button', { name: 'Activate' }).click();
    await card('Plan a route').waitFor();
    await page.getByRole('navigation', { name: 'Location tools' }).getByRole('button', { name: 'Routes' }).click();
    await card('Add waypoints').waitFor();
    await page.mouse.click(...at(-1.2, -0.4), { button: 'right' });
    await page.waitForTimeout(150);
    await page.mouse.click(...at(0.5, 0.8), { button: 'right' });
    const start = card('Start the route');
    await start.getByText('5 of 6').waitFor();
    await page.screenshot({ path: join(artifacts, 'tour-start.png') });
    await start.getByRole('button', { name: 'Next' }).click();
    const last = card('Settings');
    await last.getByText('6 of 6').waitFor();
    assert.equal(await last.getByRole('button', { name: 'Skip tour' }).count(), 0);
    await page.screenshot({ path: join(artifacts, 'tour-settings.png') });
    await last.getByRole('button', { name: 'Done' }).click();
    await last.waitFor({ state: 'detached' });
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('korvane.tour'))), { v: 1, complete: true });
  });

  it('"Leave it set" keeps the simulated location when the core quits', async () => {
    assert.equal((await invoke(page, 'config_get')).clear_on_quit, false, 'chosen on the Device page above');
    // A session takes the settings when it opens: open the phone's session again.
    const [{ udid }] = await invoke(page, 'session_snapshot');
    await invoke(page, 'session_close', { udid });
    await invoke(page, 'session_open', { udid });
    await page.waitForFunction(
      async () => (await window.__KORVANE_SHELL__.invoke('session_snapshot', {}))[0]?.state?.link.link === 'ready',
      null,
      { timeout: READY_TIMEOUT_MS, polling: 200 },
    );
    const at = { latitude: 53.5581, longitude: 13.2609 };
    await invoke(page, 'set_location', { at });
    const fixes = () => rig.phonesimLines.map((line) => JSON.parse(line)).filter((line) => 'latitude' in line);
    for (let i = 0; i < 100 && !fixes().some((fix) => fix.latitude === at.latitude); i++) await new Promise((r) => setTimeout(r, 100));
    const sent = fixes().findIndex((fix) => fix.latitude === at.latitude);
    assert.notEqual(sent, -1, `phonesim saw: ${rig.phonesimLines.join('\n')}`);
    // The core's exit steps have run once it has ended; every line phonesim printed has been
    // read once phonesim has ended too.
    const ended = (child) => new Promise((resolve) => {
      child.once('close', resolve);
      child.kill('SIGTERM');
    });
    await ended(rig.core);
    await ended(rig.phonesim);
    assert.deepEqual(fixes().slice(sent + 1), [], 'the location is not cleared on quit');
  });
});

describe('onboarding with a phone that has Developer Mode off', () => {
  let rig;
  const packs = packsFolder();

  before(async () => {
    rig = await startRig({ phones: 'phones-onboarding.json', env: { KORVANE_PACKS_DIR: packs } });
  });

  after(async () => {
    await rig?.close();
    rmSync(packs, { recursive: true, force: true });
  });

  it('goes to the walkthrough and asks the phone to reveal the setting', async () => {
    const { page } = rig;
    await open(rig, 'onboarding=waiting');
    await press(page, page.getByRole('button', { name: 'Connect' }), 'Connect');
    const next = page.getByRole('button', { name: 'Continue' });
    await next.waitFor({ timeout: READY_TIMEOUT_MS });
    await page.screenshot({ path: join(artifacts, 'onboarding-devmode-failure.png') });
    const reveals = () => rig.phonesimLines.filter((line) => line.includes('"event":"developer_mode_reveal"'));
    const before = reveals().length;
    await press(page, next, 'Continue after the failure');
    await page.getByRole('heading', { name: /enable Developer Mode/ }).waitFor();
    for (let i = 0; i < 50 && reveals().length === before; i++) await new Promise((resolve) => setTimeout(resolve, 100));
    assert.equal(reveals().length, before + 1, `phonesim saw: ${rig.phonesimLines.join('\n')}`);
    assert.equal(JSON.parse(reveals().at(-1)).udid, '00008110-0000E2E00000003E');
    assert.equal(await page.getByRole('alert').count(), 0, 'the reveal succeeded');
    // The rail's dots answer to the arrow keys.
    await tabTo(page, page.getByRole('button', { name: /^Step \d of 4/ }).and(page.locator('[tabindex="0"]')), 'the rail dots');
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-current') === 'step');
    assert.equal(await page.locator('.rail-dot[aria-current="step"]').count(), 1);
    await page.waitForTimeout(400);
    await page.screenshot({ path: join(artifacts, 'onboarding-devmode.png') });
    await press(page, page.getByRole('button', { name: "I'm Done" }), "I'm Done");
    await page.getByRole('heading', { name: 'Setting up...' }).waitFor();
  });
});

describe('onboarding with a locked phone', () => {
  let rig;
  const packs = packsFolder();

  before(async () => {
    rig = await startRig({ phones: 'phones-locked.json', env: { KORVANE_PACKS_DIR: packs } });
  });

  after(async () => {
    await rig?.close();
    rmSync(packs, { recursive: true, force: true });
  });

  it('shows the hint and keeps Connect disabled', async () => {
    const { page } = rig;
    await open(rig, 'onboarding=waiting');
    await page.getByText('Unlock the iPhone with its passcode.').waitFor({ timeout: 15_000 });
    assert.equal(await page.getByRole('button', { name: 'Connect' }).isDisabled(), true);
    await page.screenshot({ path: join(artifacts, 'onboarding-locked.png') });
    // Back and Back to the app are still reachable.
    await press(page, page.getByRole('button', { name: 'Back to the app' }), 'Back to the app');
    await page.locator('.onboarding').waitFor({ state: 'detached' });
  });
});

describe('a phone waiting for a developer disk image', () => {
  let rig;
  let signing;
  let commands;

  before(async () => {
    signing = await startSigningService();
    rig = await startRig({ phones: 'phone-needs-ddi.json', env: { KORVANE_TSS_URL: signing.url } });
    commands = recordCommands(rig.page);
    rig.page.on('pageerror', (error) => console.log(`# page error: ${error.message}`));
  });

  after(async () => {
    await rig?.close();
    signing?.server.close();
  });

  it('connects by itself once a disk image is imported in Settings', async () => {
    const { page } = rig;
    await page.addInitScript(() => localStorage.setItem('korvane.tour', JSON.stringify({ v: 1, complete: true })));
    await open(rig, 'onboarding=');
    const tools = page.getByRole('navigation', { name: 'Location tools' });
    await press(page, tools.getByRole('button', { name: 'Device' }), 'the Device tool');
    const device = page.getByRole('complementary', { name: 'Device controls' });
    await press(page, device.getByRole('button', { name: 'Connect', exact: true }), 'Connect');
    const blocked = device.getByRole('status').filter({ hasText: 'No developer disk image was found on this computer.' });
    await blocked.waitFor({ timeout: READY_TIMEOUT_MS });
    await page.screenshot({ path: join(artifacts, 'device-waiting-for-ddi.png') });

    await hook(rig, 'POST', 'dialog', writeDiskImageFolder(join(rig.home, 'my-ddi')));
    await press(page, blocked.getByRole('button', { name: 'Choose developer disk image' }), 'Choose developer disk image');
    const dialog = page.getByRole('dialog', { name: 'Settings' });
    await press(page, dialog.getByRole('button', { name: 'Import folder' }), 'Import folder');
    await page.getByText('Developer disk image imported.').waitFor({ timeout: 20_000 });
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });

    // The session connects again without a word from the page, and the panel follows it.
    const steps = device.getByRole('list', { name: 'Connection steps' }).getByRole('listitem');
    const allDone = async () => {
      const texts = await steps.allTextContents();
      return texts.length > 0 && texts.every((step) => step.endsWith('done'));
    };
    for (const until = Date.now() + READY_TIMEOUT_MS; !(await allDone()) && Date.now() < until; ) await page.waitForTimeout(200);
    assert.ok(await allDone(), `the steps read: ${(await steps.allTextContents()).join(', ')}`);
    await blocked.waitFor({ state: 'detached' });
    await device.getByRole('button', { name: 'Disconnect', exact: true }).waitFor();
    await page.screenshot({ path: join(artifacts, 'device-ready-after-ddi-import.png') });
    const [session] = await invoke(page, 'session_snapshot');
    assert.equal(session.state.link.link, 'ready');
    assert.deepEqual(commands.filter((cmd) => cmd === 'reconnect' || cmd === 'session_open'), ['session_open']);
  });
});
