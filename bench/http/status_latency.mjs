// How long "GET /api/status" takes as the dashboard sees it, in Debian's
// Chromium against the real program with a simulated IQ4 connected and the
// page's live stream open:
//   - fetch() from the page, one after another and five at a time;
//   - from the resource timing of the same requests: request sent to first
//     response byte, and to last byte (what the server and the socket add,
//     without the page's own scheduling);
//   - the same request with curl, 300 times over one keep-alive connection.
// A server that sent headers and body in separate small writes, or left
// Nagle's algorithm on, would show as gaps of 40 ms or more between first
// and last byte.
//
// Usage: node bench/http/status_latency.mjs [build-dir] [rounds]
//   build-dir defaults to build/release; rounds to 200.
// Needs tests/browser/node_modules (tests/browser/run installs it) and curl.

import { execFileSync } from 'node:child_process';
import path from 'node:path';

const buildDir = path.resolve(process.argv[2] || 'build/release');
const rounds = Number(process.argv[3] || 200);
process.env.LINETALLY_BUILD_DIR = buildDir;
const h = await import('../../tests/browser/lib/harness.mjs');

function summary(name, values) {
  const s = [...values].sort((a, b) => a - b);
  const at = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))].toFixed(2);
  const slow = s.filter((x) => x >= 40).length;
  console.log(`${name}: n=${s.length} median ${at(0.5)} ms, p90 ${at(0.9)} ms, max ${s[s.length - 1].toFixed(2)} ms, ${slow} at 40 ms or more`);
}

const sim = await h.startLomasim('iq4');
const server = await h.startLinetally();
const browser = await h.launchBrowser();
try {
  await server.post('/api/device', { ip: '127.0.0.1', device_type: 'iq4', port: sim.port });
  while ((await server.status()).stats.events_total < 1) await h.sleep(50); // the first poll
  const page = await browser.newPage();
  await page.addInitScript(() => performance.setResourceTimingBufferSize(100000));
  await page.goto(server.origin + '/');
  await page.waitForFunction(() => document.querySelector('#raw-body tr') !== null, null, { timeout: 15000 });
  const result = await page.evaluate(async (rounds) => {
    const one = async () => (await fetch('/api/status', { cache: 'no-store' })).text();
    const sequential = [];
    for (let i = 0; i < rounds; i++) {
      const t0 = performance.now();
      await one();
      sequential.push(performance.now() - t0);
    }
    const parallel = [];
    for (let i = 0; i < rounds / 5; i++) {
      const t0 = performance.now();
      await Promise.all([one(), one(), one(), one(), one()]);
      parallel.push(performance.now() - t0);
    }
    const entries = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/api/status'));
    return {
      sequential,
      parallel,
      firstByte: entries.map((e) => e.responseStart - e.requestStart),
      lastByte: entries.map((e) => e.responseEnd - e.requestStart),
    };
  }, rounds);
  summary('browser fetch, one at a time', result.sequential);
  summary('browser fetch, five at a time (per batch)', result.parallel);
  summary('browser: request sent to first byte', result.firstByte);
  summary('browser: request sent to last byte', result.lastByte);

  const args = ['-s', '-w', '%{time_total} %{num_connects}\n'];
  for (let i = 0; i < 300; i++) args.push('-o', '/dev/null', `${server.origin}/api/status`);
  const lines = execFileSync('curl', args, { encoding: 'utf8' }).trim().split('\n');
  const connects = lines.reduce((n, line) => n + Number(line.split(' ')[1]), 0);
  summary(`curl, one keep-alive connection (${connects} connect)`, lines.map((line) => Number(line.split(' ')[0]) * 1000));
} finally {
  await browser.close();
  await server.stop();
  await sim.stop();
}
