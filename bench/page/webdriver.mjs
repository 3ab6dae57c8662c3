// A small W3C WebDriver client over fetch, for WebKitWebDriver driving the desktop window:
// sessions, scripts and pointer actions, which is all the page benchmarks need.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { stop } from '../../web/e2e/harness.mjs';

const DRIVER_BIN = '/usr/bin/WebKitWebDriver';
const START_TIMEOUT_MS = 20_000;

/** A free loopback port: the driver takes its port as an argument and cannot choose one. */
function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer().once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** Sends one command; answers its value, or throws the driver's error. */
async function command(base, method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const { value } = await response.json();
  if (!response.ok) throw new Error(`WebDriver ${method} ${path}: ${value?.error ?? response.status}: ${value?.message ?? ''}`);
  return value;
}

/** One session: the browser it started is controlled until `close`. */
class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  /** Runs `script` (a function body; `arguments` are `args`) in the page and answers what it returns. */
  execute(script, args = []) {
    return command(this.base, 'POST', `/session/${this.id}/execute/sync`, { script, args });
  }

  /** Runs `script` in the page; the last of `arguments` is the callback that answers. */
  executeAsync(script, args = []) {
    return command(this.base, 'POST', `/session/${this.id}/execute/async`, { script, args });
  }

  /** How long scripts may run, in milliseconds. */
  setScriptTimeout(ms) {
    return command(this.base, 'POST', `/session/${this.id}/timeouts`, { script: ms });
  }

  /**
   * Right-clicks a point of the viewport, in CSS pixels. WebKitGTK's driver (2.50) releases the
   * right button as the left one, so the page would also see a left click there: that click is
   * kept from the page (the release itself still reaches it, with no button held).
   */
  async contextClick(x, y) {
    await this.execute(`const swallow = (event) => { event.stopImmediatePropagation(); event.preventDefault(); };
      window.addEventListener('click', swallow, { capture: true, once: true });
      setTimeout(() => window.removeEventListener('click', swallow, { capture: true }), 2000);`);
    await this.click(x, y, 2);
  }

  /** Clicks `button` (0 left, 2 right) at a point of the viewport, in CSS pixels. */
  async click(x, y, button = 0) {
    const actions = [
      {
        type: 'pointer',
        id: 'mouse',
        parameters: { pointerType: 'mouse' },
        actions: [
          { type: 'pointerMove', origin: 'viewport', x: Math.round(x), y: Math.round(y), duration: 0 },
          { type: 'pointerDown', button },
          { type: 'pointerUp', button },
        ],
      },
    ];
    await command(this.base, 'POST', `/session/${this.id}/actions`, { actions });
    await command(this.base, 'DELETE', `/session/${this.id}/actions`);
  }

  close() {
    return command(this.base, 'DELETE', `/session/${this.id}`);
  }
}

/**
 * Starts WebKitWebDriver with `env` (which the browser it launches inherits) and opens a session
 * that launches `binary` with `args`. Answers the session and the driver process.
 */
export async function startSession({ binary, args, env }) {
  const port = await freePort();
  const driver = spawn(DRIVER_BIN, [`--port=${port}`], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  const errors = [];
  driver.stderr.on('data', (chunk) => errors.push(chunk));
  const base = `http://127.0.0.1:${port}`;
  try {
    for (const deadline = Date.now() + START_TIMEOUT_MS; ; ) {
      if (driver.exitCode !== null) throw new Error(`WebKitWebDriver exited (${driver.exitCode}): ${Buffer.concat(errors)}`);
      try {
        if ((await command(base, 'GET', '/status')).ready) break;
      } catch (error) {
        if (Date.now() > deadline) throw new Error(`WebKitWebDriver did not answer within ${START_TIMEOUT_MS / 1000} s: ${error.message}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    const capabilities = { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } };
    const { sessionId } = await command(base, 'POST', '/session', { capabilities });
    return { session: new Session(base, sessionId), driver };
  } catch (error) {
    await stop(driver);
    throw error;
  }
}
