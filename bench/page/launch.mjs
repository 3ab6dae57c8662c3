// What the page benchmarks start beside the page: phonesim, an Xvfb display for the desktop
// window, and a fresh home folder holding the Neubrandenburg map pack for each start of the core.
import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fixturesDir, repoRoot } from '../../web/e2e/harness.mjs';

export const korvaneBin = process.env.KORVANE_BIN ?? join(repoRoot, 'build/default/src/korvane');
const phonesimBin = process.env.PHONESIM_BIN ?? join(repoRoot, 'build/default/tools/phonesim/phonesim');
const MAP_PACK = join(fixturesDir, 'pmtiles/neubrandenburg-gzip-gzip-leaf0.pmtiles');

/** Calls `onLine` for each line a stream gives. */
export const eachLine = (stream, onLine) => createInterface({ input: stream }).on('line', onLine);

/** The load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them. */
export const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

/** phonesim with a configuration file of web/e2e (one phone or three); resolves to it and its address. */
export async function startPhonesim(config = 'phone.json') {
  const child = spawn(phonesimBin, ['--config', join(repoRoot, 'web/e2e', config)], { stdio: ['ignore', 'pipe', 'ignore'] });
  const address = await new Promise((resolve, reject) => {
    eachLine(child.stdout, (line) => resolve(line.trim()));
    child.once('exit', (code) => reject(new Error(`phonesim exited (${code})`)));
  });
  return { child, address };
}

/** An Xvfb display of its own; resolves to its name and the server. */
export async function startXvfb() {
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    eachLine(server.stdio[3], (line) => resolve(`:${line.trim()}`));
    server.once('exit', (code) => reject(new Error(`Xvfb exited (${code})`)));
  });
  return { server, display };
}

/** The environment the desktop window needs on `display`, beside the core's own. */
export const desktopEnv = (display) => ({ DISPLAY: display, GSETTINGS_BACKEND: 'memory', NO_AT_BRIDGE: '1' });

/**
 * A fresh home folder with the map pack in its packs folder; answers the folder and the core's
 * environment for it (home and XDG folders, the packs folder, no colour in the log).
 */
export function freshHome(prefix) {
  const home = mkdtempSync(join(tmpdir(), prefix));
  mkdirSync(join(home, 'packs'));
  copyFileSync(MAP_PACK, join(home, 'packs', 'neubrandenburg.pmtiles'));
  const env = {
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    KORVANE_PACKS_DIR: join(home, 'packs'),
    NO_COLOR: '1',
  };
  return { home, env };
}
