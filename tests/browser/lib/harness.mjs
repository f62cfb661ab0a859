// Shared set-up for the dashboard tests: starts the real linetally binary and
// the lomasim device simulator on loopback ports picked by the OS, launches
// Debian's Chromium through playwright-core, and watches every page for
// script errors and for requests that leave the program's own origin.
//
// The build directory comes from LINETALLY_BUILD_DIR (set by tests/browser/run).

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..', '..');

export const buildDir = path.resolve(process.env.LINETALLY_BUILD_DIR || path.join(repoRoot, 'build', 'release'));
export const linetallyBin = path.join(buildDir, 'cmd', 'linetally', 'linetally');
export const lomasimBin = path.join(buildDir, 'tools', 'lomasim', 'lomasim');
export const artifactsDir = path.resolve(process.env.LINETALLY_ARTIFACTS || path.join(repoRoot, 'test-artifacts', 'browser'));

export const CHROMIUM = '/usr/bin/chromium';

// Field labels of the value table, per device type and command.
export const IQ4_GENERAL_LABELS = ['Product', 'Accepts', 'Rejects', 'Signal', 'Threshold', 'Machine Status', 'Machine ID', 'Frequency'];
export const CW3_LABELS = {
  current_stats: ['Batch', 'Accepted', 'Rejected', 'Mean Weight (g)', 'Std Dev (g)', 'T1T2 %', 'Metal Rejects', 'Misweigh Rejects'],
  machine: ['Machine', 'Status'],
  product_settings: ['Product', 'Nominal (g)', 'Low Reject (g)', 'High Reject (g)', 'Batch Code'],
};
export const THINGS_TO_CHECK = [
  'Things to check:',
  '• Is the device powered on?',
  '• Is the IP address correct?',
  '• Is this computer on the same network as the device?',
];

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// A loopback port that was free a moment ago: bind port 0, read it, close.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function waitForExit(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  if (!(await waitForExit(child, 8000))) {
    child.kill('SIGKILL');
    await waitForExit(child, 2000);
  }
}

// Starts one simulated device; resolves once it has printed its address.
export async function startLomasim(type, extraArgs = []) {
  const child = spawn(lomasimBin, ['--type', type, '--listen', '127.0.0.1:0', '--quiet', ...extraArgs], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const lines = readline.createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`lomasim did not start: ${stderr}`)), 10000);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`lomasim exited with ${code}: ${stderr}`));
    });
    lines.on('line', (line) => {
      const match = /^listening (\w+) 127\.0\.0\.1:(\d+)$/.exec(line.trim());
      if (match) {
        clearTimeout(timer);
        resolve(Number(match[2]));
      }
    });
  });
  return {
    port,
    child,
    signal(name) { child.kill(name); },
    stop: () => stopChild(child),
  };
}

// Starts linetally with a fresh state directory and home, on a free port, with
// BROWSER=none so that it opens no browser. Resolves once /api/status answers.
// `prepare(stateDir)`, when given, runs before the program starts, to lay
// out a registry and event files for it to find; `env` adds to its
// environment (a time zone, for example).
export async function startLinetally({ prepare, env = {} } = {}) {
  const stateRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'linetally-browser-'));
  const stateDir = path.join(stateRoot, 'state');
  if (prepare) prepare(stateDir);
  const port = await freePort();
  const child = spawn(linetallyBin, ['-port', String(port), '-state-dir', stateDir], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...process.env, ...env, BROWSER: 'none', HOME: stateRoot, USERPROFILE: stateRoot },
  });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  const origin = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 20000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`linetally exited with ${child.exitCode}:\n${log}`);
    try {
      const res = await fetch(`${origin}/api/status`);
      if (res.ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      await stopChild(child);
      throw new Error(`linetally did not answer on ${origin}:\n${log}`);
    }
    await sleep(50);
  }
  return {
    origin,
    port,
    stateDir,
    log: () => log,
    async status() {
      const res = await fetch(`${origin}/api/status`);
      return res.json();
    },
    // POSTs a JSON body (or none) the way a same-machine client does.
    async post(p, body) {
      const init = { method: 'POST' };
      if (body !== undefined) {
        init.headers = { 'Content-Type': 'application/json' };
        init.body = JSON.stringify(body);
      }
      const res = await fetch(origin + p, init);
      const text = await res.text();
      if (!res.ok) throw new Error(`POST ${p}: ${res.status} ${text}`);
      return text ? JSON.parse(text) : null;
    },
    async getJSON(p) {
      const res = await fetch(origin + p);
      if (!res.ok) throw new Error(`GET ${p}: ${res.status}`);
      return res.json();
    },
    // Stops the program; a sanitizer report in its log fails the caller.
    async stop() {
      await stopChild(child);
      fs.rmSync(stateRoot, { recursive: true, force: true });
      if (/ERROR: \w+Sanitizer|runtime error:/.test(log)) {
        throw new Error(`linetally reported a sanitizer error:\n${log.slice(-4000)}`);
      }
    },
  };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Opens a page in a fresh context and records script errors, console errors
// and every request whose origin is not the program's own.
export async function openPage(browser, origin, { width = 1280, height = 900, clipboard = false, timezoneId, locale = 'en-US' } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, acceptDownloads: true, timezoneId, locale });
  if (clipboard) await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  const page = await context.newPage();
  const watch = { pageErrors: [], consoleErrors: [], foreignRequests: [], requests: [] };
  page.on('pageerror', (err) => watch.pageErrors.push(err.message));
  page.on('console', (msg) => {
    if (msg.type() === 'error') watch.consoleErrors.push(msg.text());
  });
  page.on('request', (req) => {
    const url = req.url();
    watch.requests.push({ method: req.method(), url });
    if (!url.startsWith('data:') && new URL(url).origin !== origin) watch.foreignRequests.push(url);
  });
  return { context, page, watch };
}

// Waits until the page's own script has loaded the status: the setup view's
// connect card or the live view is showing.
export async function gotoDashboard(page, origin) {
  await page.goto(origin + '/');
  await page.waitForFunction(() => !document.getElementById('setup-row').hidden || !document.getElementById('data-section').hidden);
}

// Connects through the form: type, IP 127.0.0.1 and the simulator's port
// under "Advanced Settings". Resolves once the live view is showing.
export async function connectThroughForm(page, type, port) {
  await page.selectOption('#device-type', type);
  if (await page.getAttribute('#advanced-toggle', 'aria-expanded') !== 'true') await page.click('#advanced-toggle');
  await page.fill('#device-port', String(port));
  await page.fill('#device-ip', '127.0.0.1');
  await page.click('#connect-button');
  await page.locator('#data-section').waitFor({ state: 'visible', timeout: 15000 });
  await page.locator('#status-row').waitFor({ state: 'visible' });
}

export function labelsOf(page) {
  return page.locator('#value-body th').allTextContents();
}

export function rawCommands(page) {
  return page.locator('#raw-body tr td:nth-child(2)').allTextContents();
}

export function artifactPath(name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  return path.join(artifactsDir, name);
}

// Common checks at the end of every test: no script error on the page and no
// request to any host but the program itself.
export function assertCleanPage(assert, watch) {
  assert.deepEqual(watch.pageErrors, [], 'script errors on the page');
  assert.deepEqual(watch.foreignRequests, [], 'requests to other hosts');
}

// A route matcher for exactly one API path, whatever the query.
export function apiPath(pathname) {
  return (url) => url.pathname === pathname;
}

// Serves a fixed status answer (and optional recent events) so that a test can
// put the page into the live view without a device.
export async function fakeConnected(page, { type = 'iq4', ip = '127.0.0.1', events = [], history = [] } = {}) {
  await page.route(apiPath('/api/status'), (route) => route.fulfill({
    contentType: 'application/json',
    body: JSON.stringify({
      device: { id: 'dev-0000000a', ip, type, connected_at: '2026-01-02T03:04:05Z', connected: true },
      stats: { events_in_buffer: events.length, events_total: events.length },
      history,
    }),
  }));
  await page.route(apiPath('/api/events'), (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(events) }));
}

// Answers the first stream request with the given events as one
// text/event-stream body and every later one with 204, which tells the
// browser's event source not to reconnect.
export async function fakeStream(page, events) {
  let served = false;
  await page.route(apiPath('/api/events/stream'), (route) => {
    if (served) return route.fulfill({ status: 204, body: '' });
    served = true;
    const body = events.map((ev) => `data: ${JSON.stringify(ev)}\n\n`).join('');
    return route.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' }, body });
  });
}

export function makeEvent(id, command, data, error) {
  const ev = {
    id,
    timestamp: new Date(Date.UTC(2026, 0, 2, 3, 4, 5) + id * 1000).toISOString().replace('Z', '123456Z'),
    device_ip: '127.0.0.1',
    command,
    success: !error,
  };
  if (data) ev.data = data;
  if (error) ev.error = error;
  return ev;
}
