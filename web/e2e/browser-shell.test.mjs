// The page in a real browser against the real core: the browser shell serves it, phonesim is the
// phone. Screenshots land in e2e/artifacts/.
import assert from 'node:assert/strict';
import { createServer, request } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { artifacts, missingReason, startRig } from './harness.mjs';

missingReason();

/** The listed phone's name, read from the page by the first test. */
let PHONE = '';
/** Time allowed for a session to reach ready against phonesim, in milliseconds. */
const READY_TIMEOUT_MS = 45_000;

/** A raw HTTP exchange, so the test can send any Host, Origin or upgrade header it likes. */
function exchange(url, headers = {}) {
  return new Promise((resolve, reject) => {
    const target = new URL(url);
    const req = request({ host: target.hostname, port: target.port, path: target.pathname + target.search, headers });
    req.on('response', (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve(res.statusCode);
    });
    req.on('error', reject);
    req.end();
  });
}

describe('the page in the browser shell', () => {
  let rig;
  let page;

  before(async () => {
    rig = await startRig();
    page = rig.page;
    page.on('pageerror', (error) => console.log(`# page error: ${error.message}`));
  });

  after(async () => {
    await rig?.close();
  });

  it('starts, leaves the splash, lists the phone, and shows its session ready', async () => {
    const navigation = performance.now();
    await page.goto(rig.url);
    await page.getByRole('main').filter({ hasText: 'Korvane Desktop' }).waitFor({ state: 'detached', timeout: 15_000 });
    const ready = performance.now();
    // The token left the address bar and went into no cookie.
    assert.equal(new URL(page.url()).searchParams.has('token'), false, page.url());
    assert.deepEqual(await page.context().cookies(), []);
    console.log(
      `# launch to ready page: ${Math.round(ready - rig.launchedAt)} ms ` +
        `(shell address after ${Math.round(rig.addressAt - rig.launchedAt)} ms, page load to ready ${Math.round(ready - navigation)} ms)`,
    );
    await page.screenshot({ path: join(artifacts, 'started.png') });

    // The phonesim phone, under the name the core lists it by, in the Device tool's panel.
    await page.getByRole('navigation', { name: 'Location tools' }).getByRole('button', { name: 'Device' }).click();
    const dock = page.getByRole('complementary', { name: 'Device controls' });
    const phone = dock.getByRole('list', { name: 'iPhones' }).getByRole('button').first();
    await phone.waitFor();
    PHONE = (await phone.locator('.device-name').textContent()).trim();
    // Reached from the keyboard alone: Tab until Connect has the focus, then Enter.
    const connect = dock.getByRole('button', { name: 'Connect', exact: true });
    await connect.waitFor();
    for (let presses = 0; presses < 30 && !(await connect.evaluate((button) => button === document.activeElement)); presses++) {
      await page.keyboard.press('Tab');
    }
    assert.equal(await connect.evaluate((button) => button === document.activeElement), true, 'Connect is reachable with Tab');
    await page.screenshot({ path: join(artifacts, 'keyboard-focus.png') });
    await page.keyboard.press('Enter');
    const steps = dock.getByRole('list', { name: 'Connection steps' }).locator('li[data-mark="done"]');
    try {
      await steps.nth(4).waitFor({ timeout: READY_TIMEOUT_MS });
    } finally {
      await page.screenshot({ path: join(artifacts, 'session.png') });
    }
    assert.equal(await dock.getByRole('button', { name: 'Disconnect', exact: true }).isEnabled(), true);
  });

  it('hands the page a failed command as an error record and a rejected argument as text', async () => {
    const [failed, rejected] = await page.evaluate(async () => {
      const shell = window.__KORVANE_SHELL__;
      const settle = (promise) => promise.then(() => 'answered', (error) => error);
      return [
        await settle(shell.invoke('session_open', { udid: 'no-such-phone' })),
        await settle(shell.invoke('session_open', {})),
      ];
    });
    assert.equal(typeof failed, 'object', `expected an error record, got ${JSON.stringify(failed)}`);
    assert.deepEqual(Object.keys(failed), ['kind', 'message', 'hint', 'transient']);
    assert.equal(typeof failed.kind, 'string');
    assert.equal(typeof failed.transient, 'boolean');
    assert.equal(typeof rejected, 'string', `expected a rejection text, got ${JSON.stringify(rejected)}`);
  });

  it('keeps local storage across a reload', async () => {
    await page.evaluate(() => localStorage.setItem('korvane.settings', '{"units":"imperial"}'));
    await page.reload();
    await page.getByRole('navigation', { name: 'Location tools' }).getByRole('button', { name: 'Device' }).click();
    await page.getByRole('button', { name: new RegExp(`^${PHONE}`) }).waitFor({ timeout: 15_000 });
    assert.equal(await page.evaluate(() => localStorage.getItem('korvane.settings')), '{"units":"imperial"}');
  });

  it('refuses a request without the token, or with a foreign Origin or Host', async () => {
    const index = `${rig.origin}/index.html`;
    const withToken = `${index}?token=${rig.token}`;
    const bridge = `${rig.origin}/__bridge`;
    const upgrade = { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' };

    assert.equal(await exchange(withToken), 200);
    // The page's files hold no secret; what reaches the core or the user's files needs the token.
    assert.equal(await exchange(index), 200);
    assert.equal(await exchange(`${rig.origin}/pack/%2Fetc%2Fpasswd`), 403);
    assert.equal(await exchange(`${rig.origin}/__test/links`), 403);
    assert.equal(await exchange(`${index}?token=wrong`), 403);
    assert.equal(await exchange(withToken, { Origin: 'http://attacker.example' }), 403);
    assert.equal(await exchange(withToken, { Host: 'attacker.example' }), 403);
    assert.equal(await exchange(bridge, upgrade), 403);
    assert.equal(await exchange(`${bridge}?token=${rig.token}`, { ...upgrade, Origin: 'http://attacker.example' }), 403);
  });
});

describe('the browser shell as a person starts it (no test hooks)', () => {
  let rig;
  let page;

  before(async () => {
    rig = await startRig({ testHooks: false });
    page = rig.page;
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: rig.origin });
    await page.goto(rig.url);
    await page.getByRole('main').filter({ hasText: 'Korvane Desktop' }).waitFor({ state: 'detached', timeout: 15_000 });
  });

  after(async () => {
    await rig?.close();
  });

  it('copies support details with the browser\'s clipboard', async () => {
    const copied = await page.evaluate(async () => {
      await window.__KORVANE_SHELL__.invoke('copy_support_details', { kind: 'device_locked', message: 'Locked.', device: null });
      return navigator.clipboard.readText();
    });
    assert.match(copied, /Error: Locked\. \(device_locked\)/);
  });

  it('is not drawn in a frame of another page, and a frame of its own origin does not connect', async () => {
    // A page of another local port frames the shell's page in the tab that holds the token.
    const framing = createServer((_, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(`<!doctype html><title>Framing</title><iframe name="shell" src="${rig.origin}/"></iframe>`);
    });
    await new Promise((resolve) => framing.listen(0, '127.0.0.1', resolve));
    const sockets = [];
    const record = (socket) => sockets.push(socket.url());
    page.on('websocket', record);
    try {
      await page.goto(`http://127.0.0.1:${framing.address().port}/`);
      const frame = page.frame({ name: 'shell' });
      assert.ok(frame, 'the framing page holds its frame');
      await frame.waitForLoadState();
      await page.screenshot({ path: join(artifacts, 'framed.png') });
      assert.equal(await frame.evaluate(() => typeof window.__KORVANE_SHELL__), 'undefined', `the frame shows ${frame.url()}`);

      // Inside the shell's own origin a frame shares the tab's storage, token included: its bridge
      // still refuses to connect.
      await page.goto(rig.url);
      await page.waitForFunction(() => window.__KORVANE_SHELL__ !== undefined);
      sockets.length = 0;
      const refusal = await page.evaluate(async () => {
        const inner = document.createElement('iframe');
        document.body.append(inner);
        const script = inner.contentDocument.createElement('script');
        script.src = '/korvane-bridge.js';
        const loaded = new Promise((resolve, reject) => {
          script.onload = resolve;
          script.onerror = reject;
        });
        inner.contentDocument.head.append(script);
        await loaded;
        const answer = await Promise.race([
          inner.contentWindow.__KORVANE_SHELL__.invoke('host_platform').then(
            (value) => `answered ${value}`,
            (error) => error,
          ),
          new Promise((resolve) => setTimeout(() => resolve('no answer'), 3000)),
        ]);
        inner.remove();
        return answer;
      });
      assert.match(refusal, /only in a tab of its own/);
      assert.deepEqual(sockets, [], 'no socket from the frame');
    } finally {
      page.off('websocket', record);
      framing.close();
    }
  });

  it('asks for a typed folder path, which the import command checks', async () => {
    await page.getByRole('button', { name: 'Settings' }).click();
    const settings = page.getByRole('dialog', { name: 'Settings' });
    await settings.getByRole('button', { name: 'Device', exact: true }).click();
    await settings.getByRole('button', { name: /^Import (folder|another build)$/ }).click();
    const typed = page.getByRole('dialog', { name: 'Choose the Developer Disk Image folder' });
    const field = typed.getByRole('textbox', { name: 'Folder path' });
    await field.waitFor();
    assert.equal(await field.evaluate((input) => input === document.activeElement), true, 'the field has the focus');
    await page.keyboard.type('my-ddi');
    await page.screenshot({ path: join(artifacts, 'typed-folder-path.png') });
    await page.keyboard.press('Enter');
    await typed.waitFor({ state: 'detached' });
    await page.getByText("The selected developer disk image path isn't absolute.").first().waitFor({ timeout: 15_000 });
  });
});
