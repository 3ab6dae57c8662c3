// A build that names none of the maker's services, as a person sees it: the places that would
// promise a download, an updater, an account or a support page say what this build does instead.
// phonesim is a phone without its developer disk image. Screenshots land in e2e/artifacts/.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { artifacts, missingReason, startRig } from './harness.mjs';

missingReason();

/** Time allowed for the session to reach the disk-image stage and stop there, in milliseconds. */
const BLOCKED_TIMEOUT_MS = 45_000;

const invoke = (page, cmd, args = {}) => page.evaluate(([name, values]) => window.__KORVANE_SHELL__.invoke(name, values), [cmd, args]);

describe('a build without the maker\'s services', () => {
  let rig;
  let page;
  let services;

  before(async () => {
    rig = await startRig({ phones: 'phone-needs-ddi.json' });
    page = rig.page;
    page.on('pageerror', (error) => console.log(`# page error: ${error.message}`));
    await page.addInitScript(() => localStorage.setItem('korvane.tour', JSON.stringify({ v: 1, complete: true })));
    await page.goto(rig.url);
    await page.getByRole('main').filter({ hasText: 'Korvane Desktop' }).waitFor({ state: 'detached', timeout: 30_000 });
    services = await invoke(page, 'services_configured');
  });

  after(async () => {
    await rig?.close();
  });

  it('is what the test build is', () => {
    assert.deepEqual(services, { disk_images: false, updates: false, feedback: false, support_mail: false, support_site: false });
  });

  it('asks for the disk-image folder from Xcode when the phone has no image', async () => {
    await page.getByRole('navigation', { name: 'Location tools' }).getByRole('button', { name: 'Device' }).click();
    const dock = page.getByRole('complementary', { name: 'Device controls' });
    await dock.getByRole('button', { name: 'Connect', exact: true }).click();
    const card = dock.locator('.report-card').filter({ hasText: 'No developer disk image was found on this computer.' });
    try {
      await card.waitFor({ timeout: BLOCKED_TIMEOUT_MS });
    } finally {
      await page.screenshot({ path: join(artifacts, 'no-services-disk-image.png') });
    }
    assert.match(await card.textContent(), /Copy the developer disk image folder from Xcode on a Mac, then import it in Settings, Device\./);
    assert.equal(await page.getByText(/couldn't be downloaded|internet connection/).count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Get help with this' }).count(), 0);
    await dock.getByRole('button', { name: 'Choose developer disk image' }).click();
  });

  it('tells on the Device, Updates and Feedback pages what this build does', async () => {
    const dialog = page.getByRole('dialog', { name: 'Settings' });
    await dialog.waitFor();
    await dialog.getByText('None found on this computer.').waitFor();
    await dialog.getByText('Choose a personalized DDI folder copied from Xcode. It must contain Restore/BuildManifest.plist.').waitFor();
    assert.equal(await dialog.getByText(/Korvane downloads it|instead of the download/).count(), 0);
    await page.screenshot({ path: join(artifacts, 'no-services-settings-device.png') });

    await dialog.getByRole('button', { name: 'Updates', exact: true }).click();
    await dialog.getByText('This build has no updater.').waitFor();
    await dialog.getByText(/^Download the current version from /).waitFor();
    assert.equal(await dialog.getByText('Last checked').count(), 0);
    assert.equal(await dialog.getByText(/checks for updates on its own|download in the background/).count(), 0);
    assert.equal(await dialog.getByRole('button', { name: 'Check now' }).count(), 0);
    await page.screenshot({ path: join(artifacts, 'no-services-settings-updates.png') });

    await dialog.getByRole('button', { name: 'Feedback', exact: true }).click();
    const box = dialog.getByRole('textbox');
    await box.focus();
    await page.keyboard.type('The location stays put after a route.');
    assert.equal(await dialog.getByText(/the email address on your account/).count(), 0);
    // The map's "No map data" notice lies under the sheet and takes none of its clicks.
    await dialog.getByRole('button', { name: 'Send', exact: true }).click({ timeout: 5_000 });
    await dialog.getByText(/^This build doesn't send messages\. Your message is on your clipboard/).waitFor({ timeout: 20_000 });
    assert.equal(await dialog.getByText(/draft/).count(), 0);
    await page.screenshot({ path: join(artifacts, 'no-services-settings-feedback.png') });
  });
});
