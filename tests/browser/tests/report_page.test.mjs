// The QA record as an auditor and a supervisor see it: a past session's
// checks on the dashboard as they stood when it closed (the check then
// overdue, the hold it ended on, every hold window, a line edited after it
// was written), the dashboard's report card with the site and the program's
// version, and the report's own page (/report) for a closed and an open
// session: its verification part, the chain message, the sign-off block,
// printed on A4 and Letter. Screenshots and PDFs in test-artifacts/browser/.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import * as h from '../lib/harness.mjs';

let browser;

before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser?.close(); });

const ID = 'dev-0000abcd';
const START = Date.UTC(2026, 5, 24, 18, 57, 20);  // the session: 18:57:20 to 19:57:20 UTC
const at = (minutes) => new Date(START + minutes * 60000).toISOString().replace('.000Z', 'Z');

// A checkweigher polled every 10 s, its accept counter rising by 20 a minute.
function events() {
  const lines = [];
  let id = 0;
  for (let s = 0; s <= 3600; s += 10) {
    const base = { timestamp: at(s / 60), device_ip: '192.168.1.50', success: true };
    lines.push(JSON.stringify({ id: ++id, ...base, command: 'machine', data: { identity: 'CW3-7', machine_status: '1' } }));
    lines.push(JSON.stringify({ id: ++id, ...base, command: 'product_settings', data: { nominal: '150', product_name: 'Oats 500' } }));
    lines.push(JSON.stringify({
      id: ++id, ...base, command: 'current_stats',
      data: { batch_number: '7', packs_accepted: String(Math.floor(s / 3)), packs_rejected_total: '1', mean_weight: '150.4' },
    }));
  }
  return lines.join('\n') + '\n';
}

// The record of checks, chained as the program chains it: each line names
// the SHA-256 of the line before (the first, of the record's own start).
function chained(records, session) {
  let prev = crypto.createHash('sha256').update('linetally verification record ' + session).digest('hex');
  return records.map((r, i) => {
    const line = JSON.stringify({ seq: i + 1, ...r, prev });
    prev = crypto.createHash('sha256').update(line).digest('hex');
    return line;
  });
}

function weightCheck(minute, shown, accepted) {
  return {
    time: at(minute), session: ID, kind: 'check', device_type: 'cw3', device_ip: '192.168.1.50',
    test_weight_g: 500, shown_weight_g: shown, tolerance_g: 0.5, outcome: Math.abs(shown - 500) <= 0.5 ? 'pass' : 'fail',
    who: 'CD', device: { poll_time: at(minute), accept_count: accepted, mean_weight: '150.4', nominal: '150' },
  };
}

// A closed session whose checks are known: every half hour from 18:58; a
// pass at 19:02, a failure at 19:12, a pass at 19:17, a failure at 19:20
// still on hold when the session closed at 19:57, seven minutes after the
// next check was due (19:50). The pass at 19:02 was edited afterwards.
function prepareClosed(stateDir) {
  const data = path.join(stateDir, 'data');
  fs.mkdirSync(data, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(data, `events-${ID}.jsonl`), events());
  const lines = chained([
    { time: at(1), session: ID, kind: 'interval', interval_minutes: 30, who: 'QA lead' },
    weightCheck(5, 500.1, '100'),
    weightCheck(15, 498, '300'),
    weightCheck(20, 500, '400'),
    weightCheck(23, 497, '460'),
  ], ID);
  lines[1] = lines[1].replace('"who":"CD"', '"who":"XY"');
  fs.writeFileSync(path.join(data, `checks-${ID}.jsonl`), lines.join('\n') + '\n');
  fs.writeFileSync(path.join(stateDir, 'state.json'), JSON.stringify({
    device_history: [{
      id: ID, ip: '192.168.1.50', type: 'cw3', connected_at: at(0), disconnected_at: at(60),
      data_file: `events-${ID}.jsonl`, event_count: 1083,
    }],
  }, null, 2));
}

const EDITED = 'record changed after it was written: line 2';
const PROGRAM = /^Tessaline Reader \(linetally\) \S+, built \S.*$/;

function pdfPages(file) {
  const info = execFileSync('pdfinfo', [file]).toString();
  return Number(/Pages:\s+(\d+)/.exec(info)[1]);
}

for (const width of [1280, 375]) {
  test(`past session's checks at ${width} px: overdue and on hold at its end, the hold windows, an edited line`, async () => {
    const server = await h.startLinetally({ prepare: prepareClosed, env: { TZ: 'UTC' } });
    const { page, watch, context } = await h.openPage(browser, server.origin, { width, height: 900, timezoneId: 'UTC' });
    try {
      await h.gotoDashboard(page, server.origin);
      await page.click('text=View data');
      const card = page.locator('#checks-card');
      await card.waitFor({ state: 'visible' });
      await page.locator('.checks-item').first().waitFor();
      assert.match(await card.getAttribute('class'), /checks-past/);
      assert.equal(await page.textContent('#checks-due'), 'QA checks: 4 records · every 30 min');
      assert.equal(await page.textContent('#checks-overdue-text'),
        'A check was overdue when the session ended: due 19:50, ended 19:57');
      assert.match(await page.getAttribute('#checks-overdue', 'class'), /amber/);
      assert.equal(await page.isVisible('#checks-ack'), false);
      assert.equal(await page.textContent('#checks-hold'),
        "Still on hold when the session ended: Hold product since the last passed check at 19:17 (60 packs by the device's count)");
      assert.deepEqual(await page.locator('#checks-holds li').allTextContents(), [
        "Hold: failed check at 19:12 · product from 19:02 (last passed check) until the passed check at 19:17 · 200 packs by the device's count",
        "Hold: failed check at 19:20 · product from 19:17 (last passed check) · still on hold at the end · 60 packs by the device's count",
      ]);
      assert.equal(await page.textContent('#checks-broken'), 'Check record: ' + EDITED);
      // Nothing can be recorded or corrected in a closed session.
      assert.equal(await page.locator('.checks-item').count(), 4);
      assert.equal(await page.isVisible('#checks-open'), false);
      assert.equal(await page.isVisible('#checks-interval-row'), false);
      assert.equal(await page.locator('.checks-item button').count(), 0);
      await page.screenshot({ path: h.artifactPath(`past-checks-${width}.png`), fullPage: true });

      // The report card names the site and the program, as the report's page does.
      await page.click('#past-report');
      await page.locator('#report-body').getByText('QA checks').waitFor();
      // Scrolled to, the report's title stands clear of the floating header.
      const below = await page.evaluate(() => document.getElementById('report-title').getBoundingClientRect().top -
        Math.max(...[...document.querySelectorAll('.top-band, .topbar')].map((n) => n.getBoundingClientRect().bottom)));
      assert.ok(below >= 0, `the title is ${-below} px under the header`);
      await page.screenshot({ path: h.artifactPath(`past-report-card-${width}.png`) });
      assert.equal(await page.textContent('#report-site'), 'Site / line: not set');
      await page.waitForFunction(() => document.getElementById('report-program').textContent !== '');
      assert.match(await page.textContent('#report-program'), PROGRAM);

      // Back to the setup view: no session is open, so no checks card.
      await page.click('#past-back');
      await card.waitFor({ state: 'hidden' });
      h.assertCleanPage(assert, watch);
    } finally {
      await context.close();
      await server.stop();
    }
  });
}

// A record that cannot be read at all (its place taken by a folder) is said
// to be so on the page and in the report, never shown as an empty record.
test('a past session whose record cannot be read says so', async () => {
  const prepare = (stateDir) => {
    prepareClosed(stateDir);
    const file = path.join(stateDir, 'data', `checks-${ID}.jsonl`);
    fs.rmSync(file);
    fs.mkdirSync(file);
  };
  const server = await h.startLinetally({ prepare, env: { TZ: 'UTC' } });
  const { page, watch, context } = await h.openPage(browser, server.origin, { width: 1280, height: 900, timezoneId: 'UTC' });
  try {
    await h.gotoDashboard(page, server.origin);
    await page.click('text=View data');
    const broken = page.locator('#checks-broken');
    await broken.waitFor({ state: 'visible' });
    assert.match(await broken.textContent(), /^Check record could not be read: failed to read checks: read check record: \S/);
    assert.equal(await page.locator('.checks-item').count(), 0);
    await page.goto(`${server.origin}/report?session=${ID}`);
    await page.waitForSelector('body[data-ready="true"]');
    const record = page.locator('#report-body p', { hasText: 'Record:' });
    assert.match(await record.textContent(), /^Record: read check record: \S/);
    assert.equal(await record.getAttribute('class'), 'checks-broken');
    h.assertCleanPage(assert, watch);
  } finally {
    await context.close();
    await server.stop();
  }
});

test('the report page of a closed session: verification part, chain message, sign-off, A4 and Letter', async () => {
  const server = await h.startLinetally({ prepare: prepareClosed, env: { TZ: 'UTC' } });
  const { page, watch, context } = await h.openPage(browser, server.origin, { width: 1280, height: 900, timezoneId: 'UTC' });
  try {
    await page.goto(`${server.origin}/report?session=${ID}`);
    await page.waitForSelector('body[data-ready="true"]');
    assert.equal(await page.title(), 'Session report — 192.168.1.50 · Checkweigher (LOMA CW3)');
    assert.match(await page.textContent('#report-program'), PROGRAM);
    // The site and line, set once here, heads this and every later report.
    await page.fill('#site-name', 'Plant 2, line 4');
    await page.click('#site-form button[type=submit]');
    await page.waitForFunction(() => document.getElementById('site-message').textContent === 'Saved.');
    assert.equal(await page.textContent('#report-site'), 'Site / line: Plant 2, line 4');

    const body = page.locator('#report-body');
    assert.equal(await body.locator('td[data-key="polls"]').textContent(), '361');
    assert.equal(await body.locator('td[data-key="restarts"]').textContent(), '0 (judged from gaps between events)');
    const record = body.locator('p', { hasText: 'Record:' });
    assert.equal(await record.textContent(), 'Record: ' + EDITED);
    assert.equal(await record.getAttribute('class'), 'checks-broken');
    assert.equal(await body.locator('p', { hasText: 'Check interval' }).textContent(),
      'Check interval: 30 min · set to 30 min by QA lead at Jun 24, 18:58:20');
    assert.equal(await body.locator('p.checks-late').textContent(),
      'When the session ended, the check due at 19:50 was overdue.');

    const checks = body.locator('table.checks-report-table').first();
    assert.deepEqual(await checks.locator('thead th').allTextContents(),
      ['Time', 'Who', 'What was tested', 'Outcome', 'Device evidence', 'Corrections']);
    const rows = checks.locator('tbody tr');
    assert.equal(await rows.count(), 4);
    assert.deepEqual(await rows.nth(0).locator('td').allTextContents(), [
      'Jun 24, 19:02:20', 'XY', 'test weight 500 g, shown 500.1 g (tolerance 0.5 g)', 'pass',
      'device mean weight 150.4 g, nominal 150 g at 19:02:20', '',
    ]);
    assert.equal(await rows.nth(3).locator('td').nth(3).textContent(), 'fail');

    const holds = body.locator('table.checks-report-table', { hasText: 'Hold product from' });
    assert.deepEqual(await holds.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent))), [
      ['Jun 24, 19:12:20', 'Jun 24, 19:02:20', 'Jun 24, 19:17:20', '200'],
      ['Jun 24, 19:20:20', 'Jun 24, 19:17:20', 'still on hold', '60'],
    ]);
    assert.deepEqual(await body.locator('.checks-signoff > div > span:first-child').allTextContents(),
      ['Reviewed by', 'Signature', 'Date']);
    assert.equal(await body.locator('.checks-signline').count(), 3);
    await page.screenshot({ path: h.artifactPath('report-page-closed-1280.png'), fullPage: true });

    // Printed as it is on either paper: the sign-off block on the last page,
    // page numbers in the margin.
    await page.emulateMedia({ media: 'print' });
    for (const paper of ['A4', 'Letter']) {
      const file = h.artifactPath(`report-page-closed-${paper}.pdf`);
      await page.pdf({ path: file, preferCSSPageSize: false, format: paper, displayHeaderFooter: false });
      const pages = pdfPages(file);
      assert.ok(pages >= 1 && pages <= 4, `${paper}: ${pages} pages`);
      const words = execFileSync('pdftotext', ['-layout', file, '-']).toString();
      assert.match(words, /Site \/ line: Plant 2, line 4/);
      assert.match(words, new RegExp(EDITED));
      assert.match(words, /Reviewed by/);
      const last = execFileSync('pdftotext', ['-f', String(pages), '-l', String(pages), '-layout', file, '-']).toString();
      assert.match(last, /Signature/, `${paper}: the sign-off block is on the last page`);
    }
    h.assertCleanPage(assert, watch);
  } finally {
    await context.close();
    await server.stop();
  }
});

// Printed with no browser window and no dialog, as the docs tell plant IT
// to: the whole report with its checks, on the paper the address names.
test('the report page printed by headless Chromium from its address', async () => {
  const server = await h.startLinetally({ prepare: prepareClosed, env: { TZ: 'UTC' } });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'linetally-print-'));
  try {
    const file = h.artifactPath('report-page-headless-Letter.pdf');
    fs.rmSync(file, { force: true });
    execFileSync(h.CHROMIUM, [
      '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      `--user-data-dir=${profile}`, '--virtual-time-budget=8000', '--no-pdf-header-footer',
      `--print-to-pdf=${file}`, `${server.origin}/report?session=${ID}&paper=Letter`,
    ], { stdio: 'ignore', timeout: 60000, env: { ...process.env, TZ: 'UTC' } });
    const info = execFileSync('pdfinfo', [file]).toString();
    assert.match(info, /Page size:\s+612 x 792 pts \(letter\)/);
    const words = execFileSync('pdftotext', ['-layout', file, '-']).toString();
    assert.match(words, /Session report — 192\.168\.1\.50/);
    assert.match(words, /Tessaline Reader \(linetally\) \S+, built/);
    assert.match(words, new RegExp('Record: ' + EDITED));
    assert.match(words, /When the session ended, the check due at 19:50 was overdue\./);
    assert.match(words, /Reviewed by/);
    assert.match(words, /Page 1 of \d/);
  } finally {
    fs.rmSync(profile, { recursive: true, force: true });
    await server.stop();
  }
});

test('the report page of the open session: next check due, a hold, an edited line, the sign-off', async () => {
  const sim = await h.startLomasim('cw3');
  const server = await h.startLinetally({ env: { TZ: 'UTC' } });
  try {
    await server.post('/api/device', { ip: '127.0.0.1', device_type: 'cw3', port: sim.port });
    const deadline = Date.now() + 15000;
    while ((await server.status()).stats.events_total < 1) {
      if (Date.now() > deadline) throw new Error('no event recorded after connecting');
      await h.sleep(50);
    }
    const check = (shown) => ({ who: 'EF', test_weight_g: 500, shown_weight_g: shown, tolerance_g: 0.5 });
    const first = await server.post('/api/checks', check(500.2));
    await server.post('/api/checks', check(497.5));
    const id = first.session;
    const file = path.join(server.stateDir, 'data', `checks-${id}.jsonl`);
    // The first line is changed by hand: the second no longer names it.
    const lines = fs.readFileSync(file, 'utf8');
    fs.writeFileSync(file, lines.replace('"shown_weight_g":500.2', '"shown_weight_g":500.3'));

    const { page, watch, context } = await h.openPage(browser, server.origin, { width: 1280, height: 900, timezoneId: 'UTC' });
    await page.goto(`${server.origin}/report`);
    await page.waitForSelector('body[data-ready="true"]');
    const body = page.locator('#report-body');
    assert.match(await body.locator('td[data-key="end"]').textContent(), /^still recording/);
    assert.equal(await body.locator('p', { hasText: 'Record:' }).textContent(),
      'Record: record changed after it was written: line 1');
    // Due an hour after the last check, not yet late.
    const last = new Date(JSON.parse(lines.trim().split('\n')[1]).time);
    const due = new Date(last.getTime() + 3600000).toISOString().slice(11, 16);
    assert.equal(await body.locator('p', { hasText: 'Next check due' }).textContent(), `Next check due ${due}`);
    const holds = body.locator('table.checks-report-table', { hasText: 'Hold product from' });
    assert.equal(await holds.locator('tbody tr td').nth(2).textContent(), 'still on hold');
    assert.equal(await body.locator('.checks-signline').count(), 3);
    await page.screenshot({ path: h.artifactPath('report-page-open-1280.png'), fullPage: true });
    h.assertCleanPage(assert, watch);
    await context.close();
  } finally {
    await server.stop();
    await sim.stop();
  }
});
