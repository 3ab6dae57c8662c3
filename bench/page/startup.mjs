// Start-up time of both shells: from starting `korvane` to a usable page with the map drawn (the
// splash gone, which waits for the map's first full frame), on the Neubrandenburg map pack with
// phonesim as the phone and a fresh home folder each run.
//
//   node bench/page/startup.mjs [--runs N] [--shell browser|desktop|both] [--compare KORVANE]
//
// With --compare, a second korvane build (another checkout's, a copy of an older one) starts in
// turn with this one, run by run, so both meet the same machine: on a busy machine a change is
// only seen this way. Each build's median is printed, and the median of the differences between
// the two runs of each pair.
// The browser shell is opened in headless Chromium with software WebGL (started once, before the
// runs); the desktop window runs on its own Xvfb display. The page tells the core when it is
// usable (the "page surface" debug line with "app"); each shell's median of the runs is printed.
// Needs a build (scripts/build), the fixtures, and Xvfb for the desktop window.
import { spawn } from 'node:child_process';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { parseArgs } from 'node:util';
import { repoRoot, stop } from '../../web/e2e/harness.mjs';
import { desktopEnv, eachLine, freshHome, korvaneBin, loadAverage, startPhonesim, startXvfb } from './launch.mjs';

// Playwright comes with the page's npm packages.
const { chromium } = createRequire(join(repoRoot, 'web/package.json'))('playwright-core');

const { values } = parseArgs({
  options: { runs: { type: 'string', default: '5' }, shell: { type: 'string', default: 'both' }, compare: { type: 'string' } },
});
const runs = Number(values.runs);
/** The builds started in turn, each `runs` times. */
const builds = values.compare ? [korvaneBin, values.compare] : [korvaneBin];
/** A run that shows no usable page in this time counts as not starting (the page's start-up fault), in milliseconds. */
const RUN_LIMIT_MS = 30_000;

/**
 * The two builds compared run by run: each pair of runs started one after the other met much the
 * same machine, so the median of their differences shows a change that the spread of either
 * build's own runs hides.
 */
function pairedComparison(these, others) {
  const differences = these.map((time, run) => time - others[run]).filter(Number.isFinite);
  if (differences.length === 0) return 'no pair of runs where both builds became usable';
  const sooner = differences.filter((difference) => difference < 0).length;
  const shift = median(differences);
  return (
    `this build ${shift <= 0 ? 'sooner' : 'later'} by ${seconds(Math.abs(shift))} (median of ${differences.length} paired differences), ` +
    `sooner in ${sooner} of ${differences.length} pairs`
  );
}

const seconds = (ms) => (Number.isFinite(ms) ? `${(ms / 1000).toFixed(2)} s` : `not usable within ${RUN_LIMIT_MS / 1000} s`);
const median = (numbers) => [...numbers].sort((a, b) => a - b)[Math.floor(numbers.length / 2)];

/**
 * Starts the korvane build `binary` with `args` and `env` in a fresh home holding the map pack, calls `onAddress`
 * with the address it prints (the browser shell's), and resolves to the milliseconds until the page reports that it is
 * usable (Infinity when it is not within the run limit).
 */
async function timedLaunch(binary, args, env, onAddress = () => {}) {
  const { home, env: homeEnv } = freshHome('korvane-startup-');
  const started = performance.now();
  const korvane = spawn(binary, args, {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      ...process.env,
      ...env,
      ...homeEnv,
      KORVANE_LOG: 'korvane_app::diagnostics=debug',
      // Every run starts cold in a fresh home; the web view's helper processes, which outlive the
      // window by a moment, would still be filling a shader cache there while it is removed.
      MESA_SHADER_CACHE_DISABLE: 'true',
    },
  });
  const errors = [];
  try {
    return await new Promise((resolve, reject) => {
      const limit = setTimeout(() => resolve(Infinity), RUN_LIMIT_MS);
      // The browser shell logs to stderr, the desktop window to stdout.
      const watch = (line) => {
        errors.push(line);
        if (/page surface/.test(line) && /"app"/.test(line.split('page surface')[1])) {
          clearTimeout(limit);
          resolve(performance.now() - started);
        }
      };
      eachLine(korvane.stdout, (line) => {
        if (/^http:\/\//.test(line)) onAddress(line.trim());
        else watch(line);
      });
      eachLine(korvane.stderr, watch);
      korvane.once('exit', (code) => reject(new Error(`korvane exited (${code})\n${errors.join('\n')}`)));
    });
  } finally {
    await stop(korvane);
    rmSync(home, { recursive: true, force: true });
  }
}

/** Each build's times, in the order of `builds`. */
const timesByBuild = () => builds.map(() => []);

async function browserShell(phone) {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_BIN ?? '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const times = timesByBuild();
  try {
    for (let run = 0; run < runs * builds.length; run++) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      const page = await context.newPage();
      const build = run % builds.length;
      try {
        times[build].push(
          await timedLaunch(builds[build], ['--browser', '--port', '0'], { USBMUXD_SOCKET_ADDRESS: phone }, (url) => {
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

async function desktopWindow(phone) {
  const { server, display } = await startXvfb();
  const times = timesByBuild();
  try {
    for (let run = 0; run < runs * builds.length; run++) {
      const build = run % builds.length;
      times[build].push(await timedLaunch(builds[build], [], { USBMUXD_SOCKET_ADDRESS: phone, ...desktopEnv(display) }));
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
    const timesOfBuilds = shell === 'browser' ? await browserShell(phonesim.address) : await desktopWindow(phonesim.address);
    const name = shell === 'browser' ? 'browser shell' : 'desktop window';
    timesOfBuilds.forEach((times, build) => {
      console.log(
        `${name}${builds.length > 1 ? ` (${builds[build]})` : ''}: ` +
          `launch to a usable page with the map drawn, median of ${runs} ${seconds(median(times))} ` +
          `(runs ${times.map(seconds).join(', ')}; load average ${loadAverage()})`,
      );
    });
    if (builds.length > 1) console.log(`${name}: ${pairedComparison(timesOfBuilds[0], timesOfBuilds[1])}`);
  }
} finally {
  await stop(phonesim.child);
}
