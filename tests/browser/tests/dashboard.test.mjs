// What a QA technician relies on at a glance: the true device status (after
// a failed poll, after 25 s of silence, right after a reload), every CW3
// field list at once, error times, the storage banner, the trend chart, the
// columns download and the printable session report, at 1280 px and 375 px.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import * as h from '../lib/harness.mjs';

let browser;

before(async () => {
  browser = await h.launchBrowser();
});

after(async () => {
  await browser?.close();
});

const RED = 'rgb(211, 47, 47)';
const GREEN = 'rgb(46, 125, 50)';

function dotColour(page) {
  return page.$eval('#status-dot', (n) => getComputedStyle(n).backgroundColor);
}

// The fixture session: four good polls, two failed ones, a counter reset and
// a restart; its report figures are known (see the handlers' unit tests).
const START = Date.UTC(2026, 5, 24, 18, 57, 20);
function line(id, t, command, data) {
  const ts = new Date(START + t * 1000).toISOString().replace('.000Z', 'Z');
  if (command === 'error') {
    return JSON.stringify({ id, timestamp: ts, device_ip: '192.168.1.50', command, success: false, error: `[protocol_error] ${data}` });
  }
  return JSON.stringify({ id, timestamp: ts, device_ip: '192.168.1.50', command, success: true, data });
}
function stats(acc, rej, mean, sd, t1t2) {
  return { batch_number: '7', mean_weight: mean, packs_accepted: acc, packs_rejected_total: rej, std_dev: sd, t1t2_percent: t1t2 };
}
function settings(batch) {
  return { batch_code: batch, high_reject: '156', low_reject: '148', nominal: '150', product_name: 'Crisps, salted' };
}
const machine = { identity: 'CW3-1', machine_status: '1' };
const FIXTURE = [
  line(1, 0, 'machine', machine),
  line(2, 0, 'product_settings', settings('B1')),
  line(3, 0, 'current_stats', stats('100', '5', '150.5', '0.8', '0.5')),
  line(4, 10, 'machine', machine),
  line(5, 10, 'current_stats', stats('120', '6', '151.5', '1.0', '0.7')),
  line(6, 20, 'error', 'missing STX/ETX markers'),
  line(7, 30, 'error', 'missing STX/ETX markers'),
  line(8, 40, 'machine', machine),
  line(9, 40, 'product_settings', settings('B2')),
  line(10, 40, 'current_stats', stats('10', '1', '149.0', '0.6', '0.0')),
  line(11, 100, 'machine', machine),
  line(12, 100, 'current_stats', stats('30', '2', '150.0', '0.9', '0.2')),
].join('\n') + '\n';

function prepareFixture(stateDir) {
  fs.mkdirSync(path.join(stateDir, 'data'), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(stateDir, 'data', 'events-dev-0000abcd.jsonl'), FIXTURE);
  fs.writeFileSync(path.join(stateDir, 'state.json'), JSON.stringify({
    device_history: [{
      id: 'dev-0000abcd', ip: '192.168.1.50', type: 'cw3', connected_at: '2026-06-24T18:57:20Z',
      disconnected_at: '2026-06-24T18:59:20Z', data_file: 'events-dev-0000abcd.jsonl', event_count: 12,
    }],
  }, null, 2));
}

function parseCsv(text) {
  const rows = [];
  let row = [], cell = '', quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { cell += '"'; i++; } else if (c === '"') quoted = false; else cell += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') { row.push(cell); cell = ''; } else if (c === '\r') { /* CR of CR LF */ } else if (c === '\n') { row.push(cell); rows.push(row); row = []; cell = ''; } else cell += c;
  }
  return rows;
}

for (const width of [1280, 375]) {
  test(`live CW3 with checksums at ${width} px: every section, chart, columns CSV, then offline and a reload`, { timeout: 90000 }, async () => {
    // The program's own zone dates the columns download.
    const server = await h.startLinetally({ env: { TZ: 'Europe/Berlin' } });
    const device = await h.startLomasim('cw3', ['--checksum']);
    const { page, watch, context } = await h.openPage(browser, server.origin, { width, height: 900, timezoneId: 'Europe/Berlin' });
    try {
      await h.gotoDashboard(page, server.origin);
      await h.connectThroughForm(page, 'cw3', device.port);
      await page.waitForFunction(() => document.getElementById('status-text').textContent === 'Online', null, { timeout: 25000 });
      assert.equal(await dotColour(page), GREEN);
      // All three field lists at once, current stats first.
      await page.waitForFunction(() => document.querySelectorAll('#value-body tr.section').length === 3);
      const sections = await page.locator('#value-body tr.section').allTextContents();
      assert.deepEqual(sections, ['Current stats', 'Product settings', 'Machine']);
      const labels = await page.locator('#value-body tr:not(.section) th').allTextContents();
      assert.deepEqual(labels, [...h.CW3_LABELS.current_stats, ...h.CW3_LABELS.product_settings, ...h.CW3_LABELS.machine]);
      const mean = await page.locator('#value-body tr', { hasText: 'Mean Weight (g)' }).locator('td').textContent();
      assert.match(mean, /^\d+(\.\d+)?$/);
      await page.waitForFunction(() => /^updated \d+ s ago$/.test(document.getElementById('values-age').textContent));
      await page.waitForSelector('#chart-box svg[data-points]');
      // Loaded once, then grown by each poll of the live stream.
      assert.ok(Number(await page.$eval('#chart-box svg', (n) => n.dataset.points)) >= 1);

      // The columns download, parsed back.
      const [download] = await Promise.all([
        page.waitForEvent('download'),
        page.click('#wide-downloads a[href="/api/export/columns"]'),
      ]);
      assert.match(download.suggestedFilename(), /^tessaline-cw3-127\.0\.0\.1-\d{4}-\d{2}-\d{2}-\d{4}-columns\.csv$/);
      const bytes = fs.readFileSync(await download.path());
      assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
      const rows = parseCsv(bytes.subarray(3).toString('utf8'));
      const header = rows[0];
      const at = (name) => header.indexOf(name);
      assert.ok(at('current_stats.mean_weight') > at('product_settings.nominal'));
      const statsRow = rows.find((r) => r[at('command')] === 'current_stats');
      assert.ok(statsRow, 'a current_stats record');
      assert.equal(statsRow[at('device_ip')], '127.0.0.1');
      assert.equal(statsRow[at('device_type')], 'cw3');
      assert.equal(statsRow[at('success')], 'true');
      assert.match(statsRow[at('current_stats.mean_weight')], /^-?\d+(\.\d+)?$/);
      assert.equal(statsRow[at('current_stats.mean_weight')], mean.replace(/^0+(?=\d)/, ''));
      assert.match(statsRow[at('utc_offset')], /^\+0[12]:00$/);
      assert.match(statsRow[at('local_time')], /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}$/);
      await page.screenshot({ path: h.artifactPath(`dashboard-online-${width}.png`), fullPage: true });

      // The device dies: the program's status says so after the next poll.
      await device.stop();
      await page.waitForFunction(() => document.getElementById('status-text').textContent.startsWith('Not answering since '), null, { timeout: 25000 });
      assert.equal(await dotColour(page), RED);
      assert.ok(await page.isVisible('#offline-banner'));
      assert.match(await page.textContent('#offline-banner'), /^Not answering since \d{2}:\d{2}:\d{2}\[connection_refused\]/);
      const offlineText = await page.textContent('#status-text');
      await page.screenshot({ path: h.artifactPath(`dashboard-offline-${width}.png`), fullPage: true });

      // A reload shows the same state at once: the time stays fixed.
      await page.reload();
      await page.waitForFunction(() => document.getElementById('status-text').textContent !== 'Connecting');
      assert.equal(await page.textContent('#status-text'), offlineText);
      assert.equal(await dotColour(page), RED);
      // Error entries carry the failed polls' own times.
      const entries = await page.locator('#error-list li').allTextContents();
      assert.ok(entries.length >= 1);
      assert.match(entries.at(-1), /^\d{2}:\d{2}:\d{2} — \[connection_refused\]/);
      h.assertCleanPage(assert, watch);
    } finally {
      await context.close();
      await device.stop?.();
      await server.stop();
    }
  });
}

test('after 25 s without an event the card reads "No data since"; a storage failure shows a red banner', async () => {
  const server = await h.startLinetally();
  const { page, watch, context } = await h.openPage(browser, server.origin, { timezoneId: 'Asia/Kolkata' });
  try {
    const old = Date.now() - 40000;
    const ev = h.makeEvent(3, 'general', { product_name: 'P1' });
    ev.timestamp = new Date(old).toISOString();
    const failed = h.makeEvent(4, 'error', null, '[connection_timeout] dial tcp: i/o timeout');
    failed.timestamp = new Date(old + 5000).toISOString();
    await h.fakeConnected(page, { type: 'iq4', events: [ev, failed] });
    await page.route(h.apiPath('/api/status'), (route) => route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({
        device: { id: 'dev-0000000a', ip: '127.0.0.1', type: 'iq4', connected_at: '2026-01-02T03:04:05Z', connected: true },
        stats: { events_in_buffer: 2, events_total: 4 }, history: [], storage_error: 'write event: no space left on device',
      }),
    }));
    await page.route(h.apiPath('/api/events/stream'), (route) => route.fulfill({ status: 204, body: '' }));
    await h.gotoDashboard(page, server.origin);
    const clock = new Intl.DateTimeFormat('en-US', { timeZone: 'Asia/Kolkata', hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
    await page.waitForFunction(() => document.getElementById('status-text').textContent.startsWith('No data since'));
    assert.equal(await page.textContent('#status-text'), `No data since ${clock.format(new Date(old + 5000))}`);
    assert.equal(await dotColour(page), RED);
    assert.equal(await page.textContent('#storage-banner'), 'Recording failed: write event: no space left on device');
    assert.ok(await page.isVisible('#storage-banner'));
    // The error entry has the event's own time in the page's zone.
    assert.deepEqual(await page.locator('#error-list li').allTextContents(),
      [`${clock.format(new Date(old + 5000))} — [connection_timeout] dial tcp: i/o timeout`]);
    await page.screenshot({ path: h.artifactPath('dashboard-silent-1280.png'), fullPage: true });
    h.assertCleanPage(assert, watch);
  } finally {
    await context.close();
    await server.stop();
  }
});

test('the card turns to "No data since" 25 s after the last event, and a tab whose device was disconnected elsewhere returns to setup', async () => {
  const server = await h.startLinetally();
  const { page, watch, context } = await h.openPage(browser, server.origin, { timezoneId: 'UTC' });
  try {
    await page.clock.install({ time: new Date('2026-06-24T18:57:30Z') });
    const ev = h.makeEvent(1, 'general', { product_name: 'P1' });
    ev.timestamp = '2026-06-24T18:57:28Z';
    await h.fakeConnected(page, { type: 'iq4', events: [ev] });
    await page.route(h.apiPath('/api/events/stream'), (route) => route.fulfill({ status: 204, body: '' }));
    await h.gotoDashboard(page, server.origin);
    await page.locator('#value-body tr').first().waitFor();
    await page.clock.pauseAt(new Date('2026-06-24T18:57:40Z'));
    await page.clock.runFor(1000);
    assert.equal(await page.textContent('#values-age'), 'updated 13 s ago');
    assert.equal(await page.textContent('#status-text'), 'Reconnecting');  // the stream was refused
    await page.clock.runFor(12000);  // 18:57:53: 25 s of silence
    assert.ok(!(await page.textContent('#status-text')).startsWith('No data'));
    await page.clock.runFor(2000);  // 18:57:55: 27 s
    assert.equal(await page.textContent('#status-text'), 'No data since 18:57:28');
    assert.equal(await dotColour(page), RED);
    assert.equal(await page.textContent('#offline-banner'), 'No data since 18:57:28');

    // Disconnected from another tab: the next status check shows the setup view.
    await page.unroute(h.apiPath('/api/status'));
    await page.route(h.apiPath('/api/status'), (route) => route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ device: { connected: false }, stats: { events_in_buffer: 0, events_total: 0 }, history: [] }),
    }));
    assert.equal(await page.isVisible('#setup-row'), false);
    await page.clock.runFor(15000);
    await page.locator('#setup-row').waitFor({ state: 'visible' });
    assert.equal(await page.isVisible('#data-section'), false);
    h.assertCleanPage(assert, watch);
  } finally {
    await context.close();
    await server.stop();
  }
});

test('the chart is drawn from known series values', async () => {
  const server = await h.startLinetally();
  const { page, watch, context } = await h.openPage(browser, server.origin, { timezoneId: 'UTC' });
  try {
    await h.fakeConnected(page, { type: 'cw3', events: [] });
    await page.route(h.apiPath('/api/events/stream'), (route) => route.fulfill({ status: 204, body: '' }));
    await page.route(h.apiPath('/api/series'), (route) => route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ type: 'cw3', t0: 1782327440, t: [0, 10, 40, 100], v: [150.5, 151.5, 149.0, 150.0], r: [5, 6, 1, 2],
        limits: [[0, 150, 148, 156]], errors: [20, 30] }),
    }));
    await h.gotoDashboard(page, server.origin);
    await page.waitForSelector('#chart-box svg');
    const chart = await page.$eval('#chart-box svg', (svg) => ({
      points: svg.dataset.points,
      meanMoves: (svg.querySelector('[data-series="mean_weight"]').getAttribute('d').match(/[ML]/g) || []).join(''),
      limits: ['nominal', 'low', 'high'].map((k) => svg.querySelector(`[data-series="${k}"]`).getAttribute('d')),
      rejects: [...svg.querySelectorAll('.chart-reject')].map((n) => n.dataset.rejects),
      errors: svg.querySelectorAll('.chart-error').length,
      yticks: [...svg.querySelectorAll('.chart-ytick')].map((n) => n.textContent),
      tags: [...svg.querySelectorAll('.chart-limit')].map((n) => n.textContent),
      times: [...svg.querySelectorAll('.chart-time')].map((n) => n.textContent),
    }));
    assert.equal(chart.points, '4');
    // Points 30 s apart are joined; the 60-s gap of the restart is not.
    assert.equal(chart.meanMoves, 'MLLM');
    assert.ok(chart.limits.every((d) => /^M[\d.]+ [\d.]+H[\d.]+$/.test(d)), JSON.stringify(chart.limits));
    // Rejects per poll: 6-5, reset to 1, then 2-1.
    assert.deepEqual(chart.rejects, ['1', '1', '1']);
    assert.equal(chart.errors, 2);
    // The value axis takes in the limits, in whole steps, each label once.
    assert.deepEqual(chart.yticks, ['145', '150', '155', '160']);
    assert.deepEqual(chart.tags, ['High reject 156', 'Nominal 150', 'Low reject 148']);
    // 18:57:20 to 18:59:00 in steps of 10 s, with seconds.
    assert.equal(chart.times.length, 11);
    assert.deepEqual([chart.times[0], chart.times.at(-1)], ['18:57:20', '18:59:00']);
    assert.equal(new Set(chart.times).size, chart.times.length);
    h.assertCleanPage(assert, watch);
  } finally {
    await context.close();
    await server.stop();
  }
});

for (const width of [1280, 375]) {
  test(`past session at ${width} px: start, end and duration, the report's figures and printing it`, { timeout: 60000 }, async () => {
    const server = await h.startLinetally({ prepare: prepareFixture });
    const { page, watch, context } = await h.openPage(browser, server.origin, { width, height: 900, timezoneId: 'Europe/Berlin' });
    try {
      await h.gotoDashboard(page, server.origin);
      assert.equal(await page.textContent('#history-list .history-detail'), 'Jun 24, 2026, 20:57 → 20:59 · 2 min · 12 events');
      await page.click('text=View data');
      await page.waitForSelector('#chart-box svg');
      assert.equal(await page.$eval('#chart-box svg', (n) => n.dataset.points), '4');
      assert.equal(await page.getAttribute('#past-columns', 'href'), '/api/devices/dev-0000abcd/export/columns');
      assert.equal(await page.getAttribute('#past-xlsx', 'href'), '/api/devices/dev-0000abcd/export/xlsx');
      await page.click('#past-report');
      await page.waitForSelector('#report-body td[data-key="polls"]');
      const figure = (key) => page.textContent(`#report-body td[data-key="${key}"]`);
      assert.equal(await figure('polls'), '4');
      assert.equal(await figure('failed_polls'), '2');
      assert.equal(await figure('products'), 'Crisps, salted');
      assert.equal(await figure('batch_codes'), 'B1, B2');
      assert.equal(await figure('start'), 'Jun 24, 2026, 20:57:20');
      assert.equal(await figure('duration'), '2 min');
      assert.equal(await figure('offline'), '1 · total 20 s');
      assert.equal(await figure('restarts'), '1 (judged from gaps between events)');
      assert.equal(await figure('accepted'), '100 → 30 (counted 50)');
      assert.equal(await figure('rejected'), '5 → 2 (counted 3)');
      assert.equal(await figure('rejects_per_1000'), '56.6');
      assert.equal(await figure('mean_weight'), 'min 149.00 · mean 150.25 · max 151.50');
      assert.equal(await figure('t1t2_percent'), 'min 0.00 · mean 0.35 · max 0.70');
      // No part of the report, its tables included, runs past the window.
      const pageWidth = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(pageWidth <= width, `the page with the report is ${pageWidth}px wide in a ${width}px window`);
      await page.screenshot({ path: h.artifactPath(`report-${width}.png`), fullPage: true });

      // Printing: only the report is on paper.
      await page.evaluate(() => document.body.classList.add('printing'));
      await page.emulateMedia({ media: 'print' });
      assert.equal(await page.isVisible('#history'), false);
      assert.equal(await page.isVisible('#report'), true);
      const pdfPath = h.artifactPath(`report-${width}.pdf`);
      await page.pdf({ path: pdfPath, format: 'A4' });
      const pdf = fs.readFileSync(pdfPath);
      assert.equal(pdf.subarray(0, 5).toString(), '%PDF-');
      try {
        const pages = execFileSync('pdfinfo', [pdfPath]).toString().match(/Pages:\s+(\d+)/);
        // The figures, the verification part (no checks, average quantity per
        // batch) and the sign-off block: three A4 pages, never more.
        if (pages) assert.ok(Number(pages[1]) >= 1 && Number(pages[1]) <= 3, `pages: ${pages[1]}`);
      } catch (err) {
        if (err.code !== 'ENOENT') throw err;  // pdfinfo is optional
      }
      h.assertCleanPage(assert, watch);
    } finally {
      await context.close();
      await server.stop();
    }
  });
}

test('the page is sent gzip-compressed to a browser that accepts it', async () => {
  const server = await h.startLinetally();
  const { page, watch, context } = await h.openPage(browser, server.origin);
  try {
    const response = await page.goto(server.origin + '/');
    const headers = await response.allHeaders();
    assert.equal(headers['content-encoding'], 'gzip');
    const plain = await fetch(server.origin + '/', { headers: { 'Accept-Encoding': 'identity' } });
    assert.equal(plain.headers.get('content-encoding'), null);
    assert.equal(await response.text(), await plain.text());
    h.assertCleanPage(assert, watch);
  } finally {
    await context.close();
    await server.stop();
  }
});
