// Dashboard figures in Debian's Chromium against the real program:
//   - time from navigation to the first event row in the page, with a
//     simulated IQ4 already connected (median, min and max over several loads);
//   - bytes transferred for the page (its markup, style sheet and script
//     modules: every request that is not the API's) and for all requests of
//     one load, and whether any request went to another host; the page's own
//     size;
//   - with CW3 sessions of a full ring (8640 events made by eventgen, about
//     4.8 hours) and of a 12-hour shift (4320 polls, 21600 events): time
//     from navigation to the drawn trend chart, and the series request's
//     transfer size and duration.
//
// Usage: node bench/ui/run.mjs [build-dir] [loads]
//   build-dir defaults to build/release; loads to 20.
// Needs tests/browser/node_modules (tests/browser/run installs it).

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const buildDir = path.resolve(process.argv[2] || 'build/release');
const loads = Number(process.argv[3] || 20);
process.env.LINETALLY_BUILD_DIR = buildDir;
const h = await import('../../tests/browser/lib/harness.mjs');

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

const sim = await h.startLomasim('iq4');
const server = await h.startLinetally();
const browser = await h.launchBrowser();
try {
  await server.post('/api/device', { ip: '127.0.0.1', device_type: 'iq4', port: sim.port });
  while ((await server.status()).stats.events_total < 1) await h.sleep(50); // the first poll
  const times = [];
  let bytes = null;
  for (let i = 0; i < loads; i++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    await page.addInitScript(() => {
      new MutationObserver((records, observer) => {
        if (document.querySelector('#raw-body tr')) {
          window.__firstRowAt = performance.now();
          observer.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    const finished = [];
    const foreign = [];
    page.on('request', (req) => {
      const url = req.url();
      if (!url.startsWith('data:') && new URL(url).origin !== server.origin) foreign.push(url);
    });
    page.on('requestfinished', (req) => finished.push(req));
    await page.goto(server.origin + '/');
    await page.waitForFunction(() => window.__firstRowAt !== undefined, null, { timeout: 15000 });
    times.push(await page.evaluate(() => window.__firstRowAt));
    if (i === 0) {
      await page.waitForLoadState('networkidle').catch(() => {});
      let total = 0;
      const files = { count: 0, bodies: 0, transferred: 0 };
      for (const req of finished) {
        const sizes = await req.sizes();
        const transferred = sizes.responseBodySize + sizes.responseHeadersSize;
        total += transferred;
        if (!new URL(req.url()).pathname.startsWith('/api/')) {
          files.count++;
          files.bodies += sizes.responseBodySize;
          files.transferred += transferred;
        }
      }
      bytes = { files, total, requests: finished.map((r) => new URL(r.url()).pathname + new URL(r.url()).search), foreign };
    }
    await context.close();
  }
  let uncompressed = 0;
  for (const p of bytes.requests.filter((r) => !r.startsWith('/api/'))) {
    const plain = await fetch(server.origin + p, { headers: { 'Accept-Encoding': 'identity' } });
    uncompressed += (await plain.arrayBuffer()).byteLength;
  }
  console.log(`page: ${bytes.files.count} files, ${uncompressed} bytes uncompressed`);
  console.log(`page: ${bytes.files.bodies} bytes of gzip bodies, ${bytes.files.transferred} bytes transferred with headers (goal under 30720)`);
  console.log(`one load: ${bytes.total} bytes transferred in ${bytes.requests.length} finished requests: ${bytes.requests.join(' ')} (+ the open event stream)`);
  console.log(`requests to other hosts: ${bytes.foreign.length}${bytes.foreign.length ? ' ' + bytes.foreign.join(' ') : ''}`);
  console.log(`navigation to first event row: median ${median(times).toFixed(1)} ms, min ${Math.min(...times).toFixed(1)} ms, max ${Math.max(...times).toFixed(1)} ms over ${times.length} loads`);
} finally {
  await server.stop();
  await sim.stop();
}

// Resumed CW3 sessions whose files hold a full ring and a 12-hour shift.
const cw3 = await h.startLomasim('cw3');
try {
  for (const [label, events] of [['full ring', 8640], ['12-hour shift', 21600]]) {
    await chartLoads(label, events);
  }
} finally {
  await browser.close();
  await cw3.stop();
}

async function chartLoads(label, events) {
  const ringServer = await h.startLinetally({
    prepare(stateDir) {
      fs.mkdirSync(path.join(stateDir, 'data'), { recursive: true });
      // CW3 polls give five events 10 s apart: the session ends now.
      const start = Math.floor(Date.now() / 1000) - (events / 5) * 10;
      execFileSync(path.join(buildDir, 'tools', 'eventgen', 'eventgen'),
        ['--events', String(events), '--device', 'cw3', '--start', String(start),
          '--out', path.join(stateDir, 'data', 'events-dev-0000ring.jsonl')]);
      fs.writeFileSync(path.join(stateDir, 'state.json'), JSON.stringify({
        current_device: { id: 'dev-0000ring', ip: '127.0.0.1', type: 'cw3', port: cw3.port,
          connected_at: new Date().toISOString().replace(/\.\d+Z$/, 'Z'), data_file: 'events-dev-0000ring.jsonl', event_count: 0 },
      }));
    },
  });
  try {
    const chartTimes = [];
    const loadTimes = [];
    let series = null;
    for (let i = 0; i < Math.min(loads, 10); i++) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
      const page = await context.newPage();
      await page.addInitScript(() => {
        new MutationObserver((records, observer) => {
          if (document.querySelector('#chart-box svg[data-points]')) {
            window.__chartAt = performance.now();
            observer.disconnect();
          }
        }).observe(document, { childList: true, subtree: true });
      });
      await page.goto(ringServer.origin + '/');
      await page.waitForSelector('#chart-box svg[data-points]', { timeout: 30000 });
      const drawnAt = await page.evaluate(() => window.__chartAt);
      chartTimes.push(drawnAt);
      const entry = await page.evaluate(() => {
        const e = performance.getEntriesByType('resource').find((r) => r.name.endsWith('/api/series'));
        return e && { transfer: e.transferSize, body: e.decodedBodySize, duration: e.duration, start: e.startTime };
      });
      loadTimes.push(drawnAt - entry.start);
      const points = await page.$eval('#chart-box svg', (n) => n.dataset.points);
      if (!series) series = { ...entry, points };
      await context.close();
    }
    console.log(`${label} (${events} CW3 events): series ${series.points} points, ${series.transfer} bytes transferred ` +
      `(${series.body} bytes of JSON), request ${series.duration.toFixed(1)} ms (goal: chart under 200 ms, under 102400 bytes)`);
    console.log(`navigation to drawn chart: median ${median(chartTimes).toFixed(1)} ms, min ${Math.min(...chartTimes).toFixed(1)} ms, ` +
      `max ${Math.max(...chartTimes).toFixed(1)} ms over ${chartTimes.length} loads`);
    console.log(`series request start to drawn chart: median ${median(loadTimes).toFixed(1)} ms, ` +
      `max ${Math.max(...loadTimes).toFixed(1)} ms`);
  } finally {
    await ringServer.stop();
  }
}
