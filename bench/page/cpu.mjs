// The CPU of both shells while the page sits in four everyday states, through the real core with
// phonesim as three phones and the Neubrandenburg packs:
//
//   node bench/page/cpu.mjs [--seconds N] [--shell browser|desktop|both]
//
// idle map; the first-run tour card up; a quick location live; a route playing on three phones
// with the Routes panel open. Each state settles for a few seconds, then the CPU time of the
// processes is read from /proc over the window and printed as % of one core:
// - browser shell: every process of headless Chromium with software WebGL (the page's end-to-end
//   rig), browser, renderer, GPU and utility processes together;
// - desktop window: on its own Xvfb display, driven by WebKitWebDriver through `korvane
//   --automation`; the web view's processes (WebKitWebProcess, WebKitNetworkProcess and any other
//   helper below korvane), with the korvane process itself (core and GTK) beside them.
// Needs a build (scripts/build) and the fixtures; the desktop window needs the WebDriver, which
// `scripts/setup page-bench` installs (this script runs it).
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { fixturesDir, repoRoot, startRig, stop } from '../../web/e2e/harness.mjs';
import { desktopEnv, freshHome, korvaneBin, loadAverage, startPhonesim, startXvfb } from './launch.mjs';
import { startSession } from './webdriver.mjs';

const { values } = parseArgs({
  options: { seconds: { type: 'string', default: '20' }, shell: { type: 'string', default: 'both' } },
});
if (!['browser', 'desktop', 'both'].includes(values.shell)) throw new Error('--shell takes browser, desktop or both');
const seconds = Number(values.seconds);
const SETTLE_MS = 4000;
const READY_TIMEOUT_MS = 60_000;
const CAMERA = { center: [13.25, 53.555], zoom: 14 };
const ROAD_PACK = join(fixturesDir, 'roads/neubrandenburg.rgraph');
const GOAL = { browser: 5, desktop: 10 };
/** Kernel clock ticks per second, the unit of utime and stime in /proc/PID/stat. */
const CLOCK_TICKS = 100;

/** Command name, parent and CPU ticks of every process, by pid. */
function processTable() {
  const table = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue;
    }
    // The command name is in parentheses and may hold spaces: fields are counted after it.
    const close = stat.lastIndexOf(')');
    const command = stat.slice(stat.indexOf('(') + 1, close);
    const fields = stat.slice(close + 2).split(' ');
    table.set(Number(name), { command, parent: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) });
  }
  return table;
}

/** The processes below `roots` (not the roots themselves). */
function descendants(table, roots) {
  const tree = new Set(roots);
  for (let grown = true; grown; ) {
    grown = false;
    for (const [pid, entry] of table) {
      if (!tree.has(pid) && tree.has(entry.parent)) {
        tree.add(pid);
        grown = true;
      }
    }
  }
  for (const root of roots) tree.delete(root);
  return tree;
}

/**
 * The CPU over `ms` of groups of processes, as % of one core by group name; `groups(table)`
 * answers the pids of each group (processes that end meanwhile are not counted).
 */
async function cpuOf(ms, groups) {
  const before = processTable();
  const started = performance.now();
  await new Promise((resolve) => setTimeout(resolve, ms));
  const after = processTable();
  const elapsed = (performance.now() - started) / 1000;
  const share = (pids) => {
    let ticks = 0;
    for (const pid of pids) ticks += after.get(pid).ticks - (before.get(pid)?.ticks ?? 0);
    return (100 * ticks) / CLOCK_TICKS / elapsed;
  };
  return Object.fromEntries(Object.entries(groups(after)).map(([name, pids]) => [name, share(pids)]));
}

const percent = (cpu) => `${cpu.toFixed(1)} %`;

// ---- the page, in either shell ----
// A shell is { evaluate(fn, ...args), rightClick(x, y) }: `fn` runs in the page (it may answer a
// promise) and must be self-contained.

/** Clicks the control named `name` (its label or its text) inside the element labelled `scope`. */
function clickControl(scope, name) {
  const root = scope ? document.querySelector(`[aria-label="${scope}"]`) : document;
  const accessibleName = (element) => (element.getAttribute('aria-label') ?? element.textContent).replace(/\s+/g, ' ').trim();
  const control = [...(root?.querySelectorAll('button, [role="button"], [role="radio"]') ?? [])].find(
    (element) => accessibleName(element) === name,
  );
  if (!control) throw new Error(`no control named "${name}" in ${scope ?? 'the page'}`);
  control.click();
}

/** Whether the element labelled `label` (matching `selector`, if given) shows `text`. */
function shows(label, text, selector = '*') {
  return [...document.querySelectorAll(`${selector}[aria-label="${label}"]`)].some((element) => element.textContent.includes(text));
}

/** Asks `fn` in the page every 250 ms until it answers something truthy (a page that is reloading answers nothing). */
async function waitInPage(shell, what, fn, ...args) {
  const deadline = Date.now() + READY_TIMEOUT_MS;
  for (;;) {
    const value = await shell.evaluate(fn, ...args).catch(() => undefined);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

/** Reloads the page with the tour done or not, and waits for the splash to leave and the map to draw. */
async function open(shell, tourDone) {
  await shell.evaluate(
    (camera, done) => {
      localStorage.setItem('korvane.camera', JSON.stringify(camera));
      if (done) localStorage.setItem('korvane.tour', JSON.stringify({ v: 1, complete: true }));
      else localStorage.removeItem('korvane.tour');
      setTimeout(() => location.reload(), 0);
    },
    CAMERA,
    tourDone,
  );
  await new Promise((resolve) => setTimeout(resolve, 500));
  // A slow start (a loaded machine) shows the time-out notice, and the splash still leaves once
  // the page is ready.
  await waitInPage(shell, 'the page to be ready', () => {
    const splash = [...document.querySelectorAll('main')].some((main) => main.textContent.includes('Korvane Desktop'));
    return document.readyState === 'complete' && document.querySelector('[aria-label="Location tools"]') && !splash;
  });
}

/** Drives the page through the four states, calling `measure(state)` in each. */
async function driveStates(shell, measure) {
  await open(shell, true);
  await measure('idle map');

  await open(shell, false);
  await waitInPage(shell, 'the tour card', () => document.querySelector('[role="dialog"][aria-label="Connect your iPhone"]'));
  await measure('tour card up');

  await open(shell, true);
  await shell.evaluate(clickControl, 'Location tools', 'Device');
  await shell.evaluate(clickControl, 'Device controls', 'Multiple devices');
  await shell.evaluate(clickControl, 'Device controls', 'Connect all');
  await waitInPage(shell, 'three ready phones', async () => {
    const sessions = await window.__KORVANE_SHELL__.invoke('session_snapshot', {});
    return sessions.length === 3 && sessions.every((session) => session.state?.link.link === 'ready');
  });

  const map = await shell.evaluate(() => {
    const { x, y, width, height } = document.querySelector('canvas.maplibregl-canvas').getBoundingClientRect();
    return { x, y, width, height };
  });
  const centre = { x: map.x + map.width / 2, y: map.y + map.height / 2 };
  const reach = Math.min(120, map.height / 2 - 50);

  await shell.evaluate(clickControl, 'Location tools', 'Quick Location');
  await shell.rightClick(centre.x - reach, centre.y);
  await waitInPage(shell, 'the location callout', () => document.querySelector('[data-tour="callout"]'));
  await shell.evaluate(() => {
    const activate = [...document.querySelectorAll('[data-tour="callout"] button')].find((button) => button.textContent.trim() === 'Activate');
    activate.click();
  });
  await waitInPage(shell, 'a live phone', shows, 'Phone status', 'Live', '[role="status"]');
  await measure('quick location live');

  await shell.evaluate(clickControl, 'Location tools', 'Routes');
  for (const [dx, dy] of [[-1.4, -0.5], [0.3, 1], [1.5, -0.3]]) {
    await shell.rightClick(centre.x + dx * reach, centre.y + dy * reach);
    await new Promise((resolve) => setTimeout(resolve, 150));
  }
  await waitInPage(shell, 'the route on the roads', shows, 'Routes controls', 'Following roads in Neubrandenburg.');
  await shell.evaluate(clickControl, 'Routes controls', 'Start route');
  await waitInPage(shell, 'the route playing', shows, 'Routes controls', 'Playing');
  await measure('route on three phones, Routes open');
}

/** Measures each state over the window after it settles; answers the worst figure of `main`. */
async function measureStates(label, shell, groups, main, describe) {
  let worst = 0;
  await driveStates(shell, async (state) => {
    await new Promise((resolve) => setTimeout(resolve, SETTLE_MS));
    const cpu = await cpuOf(seconds * 1000, groups);
    worst = Math.max(worst, cpu[main]);
    console.log(`${label}, ${state}: ${describe(cpu)} over ${seconds} s (load average ${loadAverage()})`);
  });
  return worst;
}

// ---- the browser shell in headless Chromium ----

async function browserShell() {
  const rig = await startRig({
    phones: 'phones-three.json',
    env: { KORVANE_ROAD_PACK: ROAD_PACK, KORVANE_PACKS_DIR: '{home}/packs' },
    // The map pack sits in a packs folder of its own, made before the core starts.
    prepare: (home) => {
      const packs = join(home, 'packs');
      mkdirSync(packs);
      copyFileSync(join(fixturesDir, 'pmtiles/neubrandenburg-gzip-gzip-leaf0.pmtiles'), join(packs, 'neubrandenburg.pmtiles'));
    },
  });
  try {
    const { page } = rig;
    await page.goto(rig.url);
    const shell = {
      evaluate: (fn, ...args) => page.evaluate(`(${fn})(...${JSON.stringify(args)})`),
      rightClick: (x, y) => page.mouse.click(x, y, { button: 'right' }),
    };
    /** The Chromium processes started by this script: the children named chromium and all below them. */
    const chromium = (table) => {
      const roots = [...table].filter(([, entry]) => entry.parent === process.pid && entry.command.startsWith('chrom')).map(([pid]) => pid);
      return { chromium: [...roots, ...descendants(table, roots)] };
    };
    return await measureStates('browser shell', shell, chromium, 'chromium', (cpu) => `${percent(cpu.chromium)} of a core`);
  } finally {
    await rig.close();
  }
}

// ---- the desktop window through WebKitWebDriver ----

async function desktopWindow() {
  // The WebDriver is not part of the everyday setup; this installs it when it is missing.
  execFileSync(join(repoRoot, 'scripts/setup'), ['page-bench'], { stdio: 'inherit' });
  const phonesim = await startPhonesim('phones-three.json');
  const { server, display } = await startXvfb();
  const { home, env } = freshHome('korvane-cpu-');
  let driver;
  try {
    const started = await startSession({
      binary: korvaneBin,
      args: ['--automation'],
      env: { ...process.env, ...env, ...desktopEnv(display), USBMUXD_SOCKET_ADDRESS: phonesim.address, KORVANE_ROAD_PACK: ROAD_PACK },
    });
    driver = started.driver;
    const { session } = started;
    try {
      await session.setScriptTimeout(READY_TIMEOUT_MS);
      const shell = {
        // The page's answer (or its failure) comes back through the async script's callback.
        evaluate: async (fn, ...args) => {
          const answer = await session.executeAsync(
            `const done = arguments[arguments.length - 1];
             Promise.resolve().then(() => (${fn})(...[...arguments].slice(0, -1)))
               .then((value) => done({ value: value ?? null }), (error) => done({ error: String(error) }));`,
            args,
          );
          if (answer.error) throw new Error(answer.error);
          return answer.value;
        },
        rightClick: (x, y) => session.contextClick(x, y),
      };
      await waitInPage(shell, 'the page', () => document.readyState === 'complete');
      /** korvane, which the driver starts; the web view's processes below it. */
      const korvane = (table) => {
        const [pid] = [...table].find(([, entry]) => entry.parent === driver.pid) ?? [];
        if (pid === undefined) throw new Error('korvane, started by WebKitWebDriver, is not running');
        const helpers = [...descendants(table, [pid])];
        const byName = {};
        for (const helper of helpers) (byName[`helper ${table.get(helper).command}`] ??= []).push(helper);
        return { web: helpers, korvane: [pid], ...byName };
      };
      const describe = ({ web, korvane: core, ...byName }) => {
        const parts = Object.entries(byName)
          .filter(([, cpu]) => cpu >= 0.05)
          .map(([name, cpu]) => `${name.slice('helper '.length)} ${percent(cpu)}`);
        return `web processes ${percent(web)} of a core (${parts.join(', ')}); korvane ${percent(core)}`;
      };
      return await measureStates('desktop window', shell, korvane, 'web', describe);
    } finally {
      await session.close().catch(() => {});
    }
  } finally {
    if (driver) await stop(driver);
    await stop(server);
    await stop(phonesim.child);
    rmSync(home, { recursive: true, force: true });
  }
}

const shells = values.shell === 'both' ? ['browser', 'desktop'] : [values.shell];
const worst = {};
for (const shell of shells) worst[shell] = shell === 'browser' ? await browserShell() : await desktopWindow();
for (const shell of shells) {
  const name = shell === 'browser' ? 'browser shell (Chromium)' : 'desktop window (web processes)';
  console.log(`${name}: worst state ${percent(worst[shell])} of a core; goal below ${GOAL[shell]} %`);
}
