// Dashboard figures in Debian's Chromium against the real program:
//   - time from navigation to the first event row in the page, with a
//     simulated IQ4 already connected (median, min and max over several loads);
//   - bytes transferred for the page and for all requests of one load, and
//     whether any request went to another host.
//
// Usage: node bench/ui/run.mjs [build-dir] [loads]
//   build-dir defaults to build/release; loads to 20.
// Needs tests/browser/node_modules (tests/browser/run installs it).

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
      let document = 0;
      for (const req of finished) {
        const sizes = await req.sizes();
        const transferred = sizes.responseBodySize + sizes.responseHeadersSize;
        total += transferred;
        if (req.url() === `${server.origin}/`) document = transferred;
      }
      bytes = { document, total, requests: finished.map((r) => new URL(r.url()).pathname + new URL(r.url()).search), foreign };
    }
    await context.close();
  }
  console.log(`page: ${bytes.document} bytes transferred (goal under 61440)`);
  console.log(`one load: ${bytes.total} bytes transferred in ${bytes.requests.length} finished requests: ${bytes.requests.join(' ')} (+ the open event stream)`);
  console.log(`requests to other hosts: ${bytes.foreign.length}${bytes.foreign.length ? ' ' + bytes.foreign.join(' ') : ''}`);
  console.log(`navigation to first event row: median ${median(times).toFixed(1)} ms, min ${Math.min(...times).toFixed(1)} ms, max ${Math.max(...times).toFixed(1)} ms over ${times.length} loads`);
} finally {
  await browser.close();
  await server.stop();
  await sim.stop();
}
