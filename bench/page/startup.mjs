// Start-up time of both shells: from starting `korvane` to a usable page with the map drawn (the
// splash gone, which waits for the map's first full frame), on the Neubrandenburg map pack with
// phonesim as the phone and a fresh home folder each run.
//
//   node bench/page/startup.mjs [--runs N] [--shell browser|desktop|both]
//
// The browser shell is opened in headless Chromium with software WebGL (started once, before the
// runs); the desktop window runs on its own Xvfb display. The page tells the core when it is
// usable (the "page surface" debug line with "app"); each shell's median of the runs is printed.
// Needs a build (scripts/build), the fixtures, and Xvfb for the desktop window.
import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import { parseArgs } from 'node:util';
import { fixturesDir, repoRoot, stop } from '../../web/e2e/harness.mjs';

// Playwright comes with the page's npm packages.
const { chromium } = createRequire(join(repoRoot, 'web/package.json'))('playwright-core');

const { values } = parseArgs({
  options: { runs: { type: 'string', default: '5' }, shell: { type: 'string', default: 'both' } },
});
const runs = Number(values.runs);
const korvaneBin = process.env.KORVANE_BIN ?? join(repoRoot, 'build/default/src/korvane');
const phonesimBin = process.env.PHONESIM_BIN ?? join(repoRoot, 'build/default/tools/phonesim/phonesim');
const MAP_PACK = join(fixturesDir, 'pmtiles/neubrandenburg-gzip-gzip-leaf0.pmtiles');
/** A run that shows no usable page in this time counts as not starting (the page's start-up fault), in milliseconds. */
const RUN_LIMIT_MS = 30_000;

/** Calls `onLine` for each line a stream gives. */
const eachLine = (stream, onLine) => createInterface({ input: stream }).on('line', onLine);

const seconds = (ms) => (Number.isFinite(ms) ? `${(ms / 1000).toFixed(2)} s` : `not usable within ${RUN_LIMIT_MS / 1000} s`);
const median = (numbers) => [...numbers].sort((a, b) => a - b)[Math.floor(numbers.length / 2)];
const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

/** phonesim, started once; resolves to its address. */
async function startPhonesim() {
  const child = spawn(phonesimBin, ['--config', join(repoRoot, 'web/e2e/phone.json')], { stdio: ['ignore', 'pipe', 'ignore'] });
  const address = await new Promise((resolve, reject) => {
    eachLine(child.stdout, (line) => resolve(line.trim()));
    child.once('exit', (code) => reject(new Error(`phonesim exited (${code})`)));
  });
  return { child, address };
}

/**
 * Starts korvane with `args` and `env` in a fresh home holding the map pack, calls `onAddress`
 * with the address it prints (the browser shell's), and resolves to the milliseconds until the page reports that it is
 * usable (Infinity when it is not within the run limit).
 */
async function timedLaunch(args, env, onAddress = () => {}) {
  const home = mkdtempSync(join(tmpdir(), 'korvane-startup-'));
  mkdirSync(join(home, 'packs'));
  copyFileSync(MAP_PACK, join(home, 'packs', 'neubrandenburg.pmtiles'));
  const started = performance.now();
  const korvane = spawn(korvaneBin, args, {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      ...process.env,
      ...env,
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_CACHE_HOME: join(home, 'cache'),
      KORVANE_PACKS_DIR: join(home, 'packs'),
      KORVANE_LOG: 'korvane_app::diagnostics=debug',
      NO_COLOR: '1',
    },
  });
  const errors = [];
  try {
    return await new Promise((resolve, reject) => {
      const limit = setTimeout(() => resolve(Infinity), RUN_LIMIT_MS);
      eachLine(korvane.stdout, (line) => {
        if (/^http:\/\//.test(line)) onAddress(line.trim());
      });
      eachLine(korvane.stderr, (line) => {
        errors.push(line);
        if (/page surface/.test(line) && /"app"/.test(line.split('page surface')[1])) {
          clearTimeout(limit);
          resolve(performance.now() - started);
        }
      });
      korvane.once('exit', (code) => reject(new Error(`korvane exited (${code})\n${errors.join('\n')}`)));
    });
  } finally {
    await stop(korvane);
    rmSync(home, { recursive: true, force: true });
  }
}

async function browserShell(phone) {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_BIN ?? '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const times = [];
  try {
    for (let run = 0; run < runs; run++) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      const page = await context.newPage();
      try {
        times.push(
          await timedLaunch(['--browser', '--port', '0'], { USBMUXD_SOCKET_ADDRESS: phone }, (url) => {
            page.goto(url, { waitUntil: 'commit' }).catch(() => {});
          }),
        );
      } finally {
        await context.close();
      }
    }
  } finally {
    await browser.close();
  }
  return times;
}

/** An Xvfb display of its own; resolves to its name and the server. */
async function startXvfb() {
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    eachLine(server.stdio[3], (line) => resolve(`:${line.trim()}`));
    server.once('exit', (code) => reject(new Error(`Xvfb exited (${code})`)));
  });
  return { server, display };
}

async function desktopWindow(phone) {
  const { server, display } = await startXvfb();
  const times = [];
  try {
    for (let run = 0; run < runs; run++) {
      times.push(await timedLaunch([], { USBMUXD_SOCKET_ADDRESS: phone, DISPLAY: display, GSETTINGS_BACKEND: 'memory', NO_AT_BRIDGE: '1' }));
    }
  } finally {
    await stop(server);
  }
  return times;
}

const phonesim = await startPhonesim();
try {
  const shells = values.shell === 'both' ? ['browser', 'desktop'] : [values.shell];
  for (const shell of shells) {
    const times = shell === 'browser' ? await browserShell(phonesim.address) : await desktopWindow(phonesim.address);
    console.log(
      `${shell === 'browser' ? 'browser shell' : 'desktop window'}: launch to a usable page with the map drawn, ` +
        `median of ${runs} ${seconds(median(times))} (runs ${times.map(seconds).join(', ')}; ` +
        `load average ${loadAverage()})`,
    );
  }
} finally {
  await stop(phonesim.child);
}
