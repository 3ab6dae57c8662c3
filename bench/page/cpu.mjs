// The browser's CPU while the page sits in four everyday states, through the real core's browser
// shell with phonesim as three phones and the Neubrandenburg packs, in headless Chromium with
// software WebGL (the page's end-to-end rig):
//
//   node bench/page/cpu.mjs [--seconds N]
//
// idle map; the first-run tour card up; a route playing on three phones with the Routes panel
// open; a quick location live. Each state settles for a few seconds, then the CPU time of every
// Chromium process (browser, renderer, GPU and utility processes) is read from /proc over the
// window and printed as % of one core. Needs a build (scripts/build) and the fixtures.
import { copyFileSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { fixturesDir, startRig } from '../../web/e2e/harness.mjs';

const { values } = parseArgs({ options: { seconds: { type: 'string', default: '20' } } });
const seconds = Number(values.seconds);
const SETTLE_MS = 4000;
const READY_TIMEOUT_MS = 60_000;
const CAMERA = { center: [13.25, 53.555], zoom: 14 };
/** Kernel clock ticks per second, the unit of utime and stime in /proc/PID/stat. */
const CLOCK_TICKS = 100;

/** Parent and CPU ticks of every process, by pid. */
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

/** The Chromium processes started by this script: the children named chromium and all below them. */
function chromiumTree(table) {
  const roots = [...table].filter(([, entry]) => entry.parent === process.pid && entry.command.startsWith('chrom')).map(([pid]) => pid);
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
  return tree;
}

/** Chromium's CPU over `ms`, as % of one core (processes that end meanwhile are not counted). */
async function chromiumCpu(ms) {
  const before = processTable();
  const started = performance.now();
  await new Promise((resolve) => setTimeout(resolve, ms));
  const after = processTable();
  const elapsed = (performance.now() - started) / 1000;
  let ticks = 0;
  for (const pid of chromiumTree(after)) ticks += after.get(pid).ticks - (before.get(pid)?.ticks ?? 0);
  return (100 * ticks) / CLOCK_TICKS / elapsed;
}

const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

const rig = await startRig({
  phones: 'phones-three.json',
  env: { KORVANE_ROAD_PACK: join(fixturesDir, 'roads/neubrandenburg.rgraph'), KORVANE_PACKS_DIR: '{home}/packs' },
  // The map pack sits in a packs folder of its own, made before the core starts.
  prepare: (home) => {
    const packs = join(home, 'packs');
    mkdirSync(packs);
    copyFileSync(join(fixturesDir, 'pmtiles/neubrandenburg-gzip-gzip-leaf0.pmtiles'), join(packs, 'neubrandenburg.pmtiles'));
  },
});
const figures = [];
try {
  const { page } = rig;
  const tools = page.getByRole('navigation', { name: 'Location tools' });

  /** Opens the page with the tour done or not, and waits for the splash to leave and the map to draw. */
  async function open(tourDone) {
    await page.goto(rig.url);
    await page.evaluate(
      ([camera, done]) => {
        localStorage.setItem('korvane.camera', JSON.stringify(camera));
        if (done) localStorage.setItem('korvane.tour', JSON.stringify({ v: 1, complete: true }));
        else localStorage.removeItem('korvane.tour');
      },
      [CAMERA, tourDone],
    );
    // A slow start (a loaded machine) shows the time-out notice, and the splash still leaves once
    // the page is ready.
    await page.reload();
    const splash = page.getByRole('main').filter({ hasText: 'Korvane Desktop' });
    await splash.waitFor({ state: 'detached', timeout: READY_TIMEOUT_MS });
  }

  async function measure(state) {
    await page.waitForTimeout(SETTLE_MS);
    const cpu = await chromiumCpu(seconds * 1000);
    figures.push({ state, cpu, load: loadAverage() });
    console.log(`${state}: ${cpu.toFixed(1)} % of a core over ${seconds} s (load average ${loadAverage()})`);
  }

  await open(true);
  await measure('idle map');

  await open(false);
  await page.getByRole('dialog', { name: 'Connect your iPhone' }).waitFor();
  await measure('tour card up');

  await open(true);
  await tools.getByRole('button', { name: 'Device' }).click();
  const device = page.getByRole('complementary', { name: 'Device controls' });
  await device.getByRole('radio', { name: 'Multiple devices' }).click();
  await device.getByRole('button', { name: 'Connect all', exact: true }).click();
  await page.waitForFunction(
    async () => {
      const sessions = await window.__KORVANE_SHELL__.invoke('session_snapshot', {});
      return sessions.length === 3 && sessions.every((session) => session.state?.link.link === 'ready');
    },
    null,
    { timeout: READY_TIMEOUT_MS, polling: 500 },
  );

  const map = await page.locator('canvas.maplibregl-canvas').boundingBox();
  const centre = { x: map.x + map.width / 2, y: map.y + map.height / 2 };
  const reach = Math.min(120, map.height / 2 - 50);

  await tools.getByRole('button', { name: 'Quick Location' }).click();
  await page.mouse.click(centre.x - reach, centre.y, { button: 'right' });
  await page.locator('[data-tour="callout"]').getByRole('button', { name: 'Activate' }).click();
  await page.getByRole('status', { name: 'Phone status' }).filter({ hasText: 'Live' }).waitFor({ timeout: READY_TIMEOUT_MS });
  await measure('quick location live');

  await tools.getByRole('button', { name: 'Routes' }).click();
  const routes = page.getByRole('complementary', { name: 'Routes controls' });
  for (const [dx, dy] of [[-1.4, -0.5], [0.3, 1], [1.5, -0.3]]) {
    await page.mouse.click(centre.x + dx * reach, centre.y + dy * reach, { button: 'right' });
    await page.waitForTimeout(150);
  }
  await routes.getByText('Following roads in Neubrandenburg.').waitFor({ timeout: READY_TIMEOUT_MS });
  await routes.getByRole('button', { name: 'Start route' }).click();
  await routes.getByText('Playing').waitFor({ timeout: READY_TIMEOUT_MS });
  await measure('route on three phones, Routes open');
} finally {
  await rig.close();
}
const worst = Math.max(...figures.map((figure) => figure.cpu));
console.log(`worst state ${worst.toFixed(1)} % of a core; goal below 5 %`);
