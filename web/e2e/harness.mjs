// Starts the real core in its browser shell with phonesim as the phone, and drives the page in
// Debian's Chromium. Binaries come from KORVANE_BIN and PHONESIM_BIN (set by CTest), else from the
// default build folder.
import { spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = join(here, '..', '..');
export const artifacts = join(here, 'artifacts');

const korvaneBin = process.env.KORVANE_BIN ?? join(repoRoot, 'build/default/src/korvane');
const phonesimBin = process.env.PHONESIM_BIN ?? join(repoRoot, 'build/default/tools/phonesim/phonesim');
const chromiumBin = process.env.CHROMIUM_BIN ?? '/usr/bin/chromium';
/** The PMTiles archives built from the OpenStreetMap extracts (tools/pmtiles-fixtures). */
export const pmtilesFixtures = process.env.PMTILES_FIXTURES ?? join(repoRoot, 'build/default/fixtures/pmtiles');

/**
 * How many times slower than a plain build the binaries under test run: more than 1 for the
 * sanitizer builds (CTest sets it from the build's KORVANE_TEST_SLOWDOWN).
 */
export const SLOWDOWN = Math.max(1, Number(process.env.KORVANE_E2E_SLOWDOWN ?? 1) || 1);

/** A limit on waiting for the core or phonesim, stretched for a slow build. */
export const patient = (ms) => ms * SLOWDOWN;

/** Time allowed for phonesim and the shell to print their addresses, in milliseconds. */
const ADDRESS_TIMEOUT_MS = patient(20_000);

/** Whether the tests run in CI: CI is set to anything but "", "false" or "0" (runners set "true" or "1"). */
export function inCi(ci = process.env.CI) {
  return ci !== undefined && ci !== '' && ci !== 'false' && ci !== '0';
}

/**
 * Why a suite cannot run here, or null when it can. The binaries and Chromium must be there;
 * `files` (pairs of a name and a path) are what the suite needs beyond them, such as the packs
 * the build makes from the OpenStreetMap extracts. A developer's machine skips a suite whose
 * files are missing; in CI (CI set to anything but "", "false" or "0") that is a failure naming them.
 */
export function missingReason(files = []) {
  for (const [name, path] of [['korvane', korvaneBin], ['phonesim', phonesimBin], ['chromium', chromiumBin]]) {
    if (!existsSync(path)) throw new Error(`${name} not found at ${path}; build the project (scripts/build) or install chromium`);
  }
  const missing = files.filter(([, path]) => !existsSync(path)).map(([name, path]) => `${name} (${path})`);
  if (missing.length === 0) return null;
  const reason = `missing ${missing.join(', ')}: the build makes them from the OpenStreetMap extracts in ../shared/data/osm`;
  if (inCi()) throw new Error(reason);
  return reason;
}

/**
 * Opens the page of a rig at a camera, with the tour already taken, and waits until the splash
 * has gone. Page errors are logged as test notes.
 */
export async function openPastTour(rig, camera, splashTimeout = patient(60_000)) {
  rig.page.on('pageerror', (error) => console.log(`# page error: ${error.message}`));
  await rig.page.addInitScript((view) => {
    localStorage.setItem('korvane.camera', JSON.stringify(view));
    localStorage.setItem('korvane.tour', JSON.stringify({ v: 1, complete: true }));
  }, camera);
  await rig.page.goto(rig.url);
  await rig.page.getByRole('main').filter({ hasText: 'Korvane Desktop' }).waitFor({ state: 'detached', timeout: splashTimeout });
}

/** Asks `check` every 100 ms until it answers something truthy, and answers that; fails after `ms`. */
export async function until(what, check, ms = 30_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

/** Calls a core command through the page's shell bridge. */
export const shellInvoke = (page, cmd, args) => page.evaluate(([c, a]) => window.__KORVANE_SHELL__.invoke(c, a), [cmd, args]);

/** Waits until the map has drawn what it first asked for (its first `idle` event). */
export function mapDrawn(page, timeout = 60_000) {
  return page.locator('[role="application"][aria-label="Map"][data-drawn]').waitFor({ timeout });
}

/** Ends a child process: SIGTERM, then SIGKILL after five seconds. */
export function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const force = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', () => {
      clearTimeout(force);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

/**
 * Reads the address a process prints as its first standard-output line, then hands every later
 * line to `onLine`; fails when the process exits or stays silent.
 */
function printedAddress(name, child, ms, onLine = () => {}) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`${name} printed no address within ${ms} ms`)), ms);
    lines.once('line', (line) => {
      clearTimeout(timer);
      lines.on('line', onLine);
      resolve(line.trim());
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${name} exited (${code}) before printing its address`));
    });
  });
}

/** The fixtures folder the build writes (road packs in roads/, PMTiles archives in pmtiles/). */
export const fixturesDir = process.env.KORVANE_E2E_FIXTURES ?? join(repoRoot, 'build/default/fixtures');
/** The Neubrandenburg map pack the page's tests open the map on. */
export const MAP_PACK = join(fixturesDir, 'pmtiles/neubrandenburg-gzip-gzip-leaf0.pmtiles');

/** A packs folder (`KORVANE_PACKS_DIR`) holding the map pack when it is built; removed by the caller. */
export function packsFolder() {
  const packs = mkdtempSync(join(tmpdir(), 'korvane-e2e-packs-'));
  if (existsSync(MAP_PACK)) copyFileSync(MAP_PACK, join(packs, 'neubrandenburg.pmtiles'));
  return packs;
}

/**
 * phonesim, the core's browser shell pointed at it, and a headless Chromium. `launchedAt` is
 * when the shell was started (performance.now()). `phones` names phonesim's configuration file
 * in this folder. `env` adds to the shell's environment, with `{home}` in a value standing for
 * the rig's home folder; `prepare(home)` runs before the shell starts. Without `testHooks` the shell
 * acts as it does for a person: the page's clipboard, typed folder paths, the desktop's opener.
 */
export async function startRig({ phones = 'phone.json', env = {}, prepare = () => {}, viewport = { width: 1280, height: 800 }, browserArgs = [], testHooks = true } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'korvane-e2e-'));
  mkdirSync(artifacts, { recursive: true });
  const children = [];
  const stderr = [];
  const rig = {
    home,
    url: '',
    origin: '',
    token: '',
    launchedAt: 0,
    addressAt: 0,
    browser: null,
    page: null,
    /** The phonesim and core processes, for tests that end them on their own. */
    phonesim: null,
    core: null,
    phonesimLines: [],
    async close() {
      await rig.browser?.close();
      for (const child of children.reverse()) await stop(child);
      rmSync(home, { recursive: true, force: true });
    },
    /** What the processes wrote on standard error, for a failure message. */
    logs: () => stderr.join(''),
  };
  try {
    // phonesim listens on a port of its choosing and prints it, then one line per location.
    const phonesim = spawn(phonesimBin, ['--config', join(here, phones)], { stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(phonesim);
    rig.phonesim = phonesim;
    phonesim.stderr.on('data', (chunk) => stderr.push(`[phonesim] ${chunk}`));
    const phoneAddress = await printedAddress('phonesim', phonesim, ADDRESS_TIMEOUT_MS, (line) =>
      rig.phonesimLines.push(line),
    );

    // The browser and its page come first, so the launch time counts the core and the page alone.
    rig.browser = await chromium.launch({
      executablePath: chromiumBin,
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        ...browserArgs,
      ],
    });
    rig.page = await rig.browser.newPage({ viewport });
    // A fresh browser starts its renderer and software WebGL slowly on a loaded machine: warm
    // both up here, so that the page's own start-up limit measures the page.
    await rig.page.setContent('<canvas></canvas>');
    await rig.page.evaluate(() => document.querySelector('canvas').getContext('webgl') !== null);
    prepare(home);
    rig.launchedAt = performance.now();
    // --test-hooks: dialogs, the clipboard and links are recorded for the tests, not carried out.
    const korvane = spawn(korvaneBin, ['--browser', ...(testHooks ? ['--test-hooks'] : []), '--port', '0'], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: {
        ...process.env,
        USBMUXD_SOCKET_ADDRESS: phoneAddress,
        HOME: home,
        XDG_DATA_HOME: join(home, 'data'),
        XDG_CONFIG_HOME: join(home, 'config'),
        XDG_CACHE_HOME: join(home, 'cache'),
        NO_COLOR: '1',
        ...Object.fromEntries(Object.entries(env).map(([name, value]) => [name, value.replaceAll('{home}', home)])),
      },
    });
    children.push(korvane);
    rig.core = korvane;
    korvane.stderr.on('data', (chunk) => stderr.push(`[korvane] ${chunk}`));
    rig.url = await printedAddress('korvane --browser', korvane, ADDRESS_TIMEOUT_MS);
    rig.addressAt = performance.now();
    const address = new URL(rig.url);
    if (address.hostname !== '127.0.0.1') throw new Error(`the shell listens on ${address.hostname}, not loopback`);
    rig.origin = address.origin;
    rig.token = address.searchParams.get('token') ?? '';
    // The browser's network side warms up on a page file that needs no token and stores nothing.
    await rig.page.goto(`${rig.origin}/logo-on-dark.svg`);
    return rig;
  } catch (error) {
    const logs = rig.logs();
    await rig.close();
    throw new Error(`${error.message}\n${logs}`);
  }
}
