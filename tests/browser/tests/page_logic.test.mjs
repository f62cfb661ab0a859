// The page's own rules, driven by API answers that the test serves through
// Playwright routes: rendering of raw rows and values, the row and error
// limits, text safety, past sessions, and the failure messages of connect,
// disconnect and status. The page itself is served by the real linetally.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from '../lib/harness.mjs';

let server;
let browser;

before(async () => {
  server = await h.startLinetally();
  browser = await h.launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function livePage(fake, options = {}) {
  const opened = await h.openPage(browser, server.origin, options);
  await h.fakeConnected(opened.page, fake);
  return opened;
}

function statusBody({ device = { connected: false }, history = [], networkURL } = {}) {
  const body = { device, stats: { events_in_buffer: 0, events_total: 0 }, history };
  if (networkURL) body.network_url = networkURL;
  return JSON.stringify(body);
}

function jsonAnswer(status, value) {
  return { status, contentType: 'application/json', body: JSON.stringify(value) + '\n' };
}

// Records every list of labels that the value table is given, in order, even
// when several events are handled within one task.
function recordValueTables(page) {
  return page.addInitScript(() => {
    window.__valueTables = [];
    document.addEventListener('DOMContentLoaded', () => {
      const body = document.getElementById('value-body');
      new MutationObserver((records) => {
        for (const record of records) {
          const labels = [...record.addedNodes]
            .filter((node) => node.nodeName === 'TR')
            .map((row) => row.querySelector('th').textContent);
          if (labels.length) window.__valueTables.push(labels);
        }
      }).observe(body, { childList: true });
    });
  });
}

test('raw rows show data entries and error texts with their cuts', async () => {
  const x200 = 'x'.repeat(200);
  const y200 = 'y'.repeat(200);
  const cases = [
    { name: 'entries in the object order, null and empty values skipped',
      ev: { success: true, data: { b: '2', a: '1', e: '', n: null, c: '3' } }, text: 'b=2·a=1·c=3' },
    { name: 'a 400-character value shows whole, then the mark',
      ev: { success: true, data: { long: 'v'.repeat(400), next: '1' } }, text: `long=${'v'.repeat(400)}…` },
    { name: 'the entry that passes 320 is the last one shown',
      ev: { success: true, data: { a: x200, b: y200, c: 'z' } }, text: `a=${x200}·b=${y200}…` },
    { name: 'a running length of exactly 320 is not cut',
      ev: { success: true, data: { a: 'x'.repeat(317) } }, text: `a=${'x'.repeat(317)}` },
    { name: 'an error text of 300 characters keeps its first 240',
      ev: { success: false, error: 'E'.repeat(300) }, text: `${'E'.repeat(240)}…`, red: true },
    { name: 'an error text of 240 characters is whole',
      ev: { success: false, error: 'F'.repeat(240) }, text: 'F'.repeat(240), red: true },
    { name: 'a failed event without an error text shows nothing',
      ev: { success: false }, text: '' },
    { name: 'a successful event without data shows nothing',
      ev: { success: true }, text: '' },
  ];
  const events = cases.map((c, i) => ({
    id: i + 1,
    timestamp: `2026-01-02T03:04:${String(10 + i).padStart(2, '0')}.5Z`,
    device_ip: '127.0.0.1',
    command: `cmd_${i + 1}`,
    ...c.ev,
  }));
  const { page, watch, context } = await livePage({ type: 'cw3', events }, { timezoneId: 'Asia/Kolkata' });
  await h.gotoDashboard(page, server.origin);
  await page.check('#raw-toggle');
  await waitRows(page, cases.length);

  const rows = await page.locator('#raw-body tr').evaluateAll((trs) => trs.map((tr) => ({
    time: tr.cells[0].textContent,
    command: tr.cells[1].textContent,
    title: tr.cells[1].title,
    data: tr.cells[2].textContent,
    color: tr.cells[2].firstElementChild ? getComputedStyle(tr.cells[2].firstElementChild).color : '',
  })));
  assert.equal(rows.length, cases.length);
  rows.reverse(); // newest first on the page
  cases.forEach((c, i) => {
    assert.equal(rows[i].data, c.text, c.name);
    assert.equal(rows[i].command, `cmd_${i + 1}`, c.name);
    assert.equal(rows[i].title, `cmd_${i + 1}`, c.name);
    // 03:04 UTC is 08:34 in Kolkata (+05:30), on a 24-hour clock.
    assert.equal(rows[i].time, `08:34:${String(10 + i).padStart(2, '0')}`, c.name);
    if (c.red) assert.equal(rows[i].color, 'rgb(211, 47, 47)', c.name);
  });

  // The error list holds the two error texts in full, oldest first.
  const errors = await page.locator('#error-list li').allTextContents();
  assert.equal(errors.length, 2);
  assert.match(errors[0], new RegExp(`^\\d{2}:\\d{2}:\\d{2} — ${'E'.repeat(300)}$`));
  assert.ok(errors[1].endsWith(` — ${'F'.repeat(240)}`));
  assert.equal(await page.textContent('#stat-polls'), String(cases.length));
  h.assertCleanPage(assert, watch);
  await context.close();
});

test('value table shows the field list of the last displayed command', async () => {
  // IQ4: "contaminants" never changes the table; a missing or null value is a dash.
  {
    const general = h.makeEvent(1, 'general', {
      product_name: 'Biscuits', accept_count: '120', reject_count: '3', current_resultant: '14',
      threshold: null, machine_status: 'Running', machine_id: 'IQ4-7', extra: 'not shown',
    });
    const contaminants = h.makeEvent(2, 'contaminants', { ferrous: '1' });
    const { page, watch, context } = await livePage({ type: 'iq4', events: [general, contaminants] });
    await h.gotoDashboard(page, server.origin);
    await page.locator('#value-body tr').first().waitFor();
    assert.equal(await page.textContent('#stat-device'), '127.0.0.1 · Metal Detector');
    assert.deepEqual(await h.labelsOf(page), h.IQ4_GENERAL_LABELS);
    assert.deepEqual(await page.locator('#value-body td').allTextContents(),
      ['Biscuits', '120', '3', '14', '—', 'Running', 'IQ4-7', '—']);
    assert.equal(await page.isVisible('#placeholder'), false);
    assert.equal(await page.locator('#raw-body tr').count(), 2);
    assert.equal(await page.textContent('#stat-polls'), '2');
    h.assertCleanPage(assert, watch);
    await context.close();
  }
  // CW3: the table switches as the stream delivers each command.
  {
    const stream = [
      h.makeEvent(1, 'machine', { identity: 'CW3-01', machine_status: 'Running' }),
      h.makeEvent(2, 'product_settings', { product_name: 'Oats', nominal: '500.0', low_reject: '495.0', high_reject: '510.0', batch_code: 'B7' }),
      h.makeEvent(3, 'current_stats', { batch_number: '7', packs_accepted: '900', packs_rejected_total: '4', mean_weight: '501.2', std_dev: '1.1', t1t2_percent: '0.2', metal_count: '0', misweigh_rejects: '4' }),
      h.makeEvent(4, 'last_batch', { batch_number: '6' }),
      h.makeEvent(5, 'error', null, '[timeout] read tcp 127.0.0.1:10010: i/o timeout'),
    ];
    const { page, watch, context } = await livePage({ type: 'cw3', events: [] });
    await recordValueTables(page);
    await page.addInitScript(() => {
      window.__statuses = [];
      document.addEventListener('DOMContentLoaded', () => {
        const text = document.getElementById('status-text');
        const dot = document.getElementById('status-dot');
        new MutationObserver(() => {
          window.__statuses.push([text.textContent, getComputedStyle(dot).backgroundColor]);
        }).observe(text, { childList: true, characterData: true, subtree: true });
      });
    });
    await h.fakeStream(page, stream);
    await h.gotoDashboard(page, server.origin);
    await waitRows(page, 5);
    // Each command's list has its own section, all shown at once.
    assert.deepEqual(await h.labelsOf(page), ['Current stats', ...h.CW3_LABELS.current_stats,
      'Product settings', ...h.CW3_LABELS.product_settings, 'Machine', ...h.CW3_LABELS.machine]);
    assert.deepEqual(await page.locator('#value-body td').allTextContents(), [
      '7', '900', '4', '501.2', '1.1', '0.2', '0', '4', 'Oats', '500.0', '495.0', '510.0', 'B7', 'CW3-01', 'Running']);
    assert.deepEqual(await h.rawCommands(page), ['error', 'last_batch', 'current_stats', 'product_settings', 'machine']);
    assert.equal(await page.textContent('#stat-polls'), '5');
    // The newest event failed: the card says so, from that event's own time.
    await page.waitForFunction(() => document.getElementById('status-text').textContent.startsWith('Offline since '));
    const statuses = await page.evaluate(() => window.__statuses);
    assert.deepEqual(statuses.at(-1)[1], 'rgb(211, 47, 47)');
    assert.ok(statuses.every((s) => s[0] !== 'Online' || s[1] === 'rgb(46, 125, 50)'), JSON.stringify(statuses));
    h.assertCleanPage(assert, watch);
    await context.close();
  }
});

test('error list keeps the last 10 entries and copies them', async () => {
  const errors = Array.from({ length: 11 }, (_, i) => h.makeEvent(i + 1, 'error', null, `[connection_refused] attempt ${i + 1} refused`));
  const { page, watch, context } = await livePage({ type: 'iq4', events: [] }, { clipboard: true });
  await h.fakeStream(page, errors);
  await h.gotoDashboard(page, server.origin);
  await waitRows(page, 11);
  await page.locator('#error-box').waitFor({ state: 'visible' });
  const entries = await page.locator('#error-list li').allTextContents();
  assert.equal(entries.length, 10);
  assert.ok(entries[0].endsWith(' — [connection_refused] attempt 2 refused'), entries[0]);
  assert.ok(entries[9].endsWith(' — [connection_refused] attempt 11 refused'), entries[9]);

  await page.click('#copy-errors');
  await assertText(page, '#copy-errors', 'Copied!');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), entries.join('\n'));
  await page.waitForFunction(() => document.getElementById('copy-errors').textContent === 'Copy to clipboard', null, { timeout: 4000 });
  h.assertCleanPage(assert, watch);
  await context.close();
});

test('a stream the browser gave up on is opened again', async () => {
  const { page, watch, context } = await livePage({ type: 'iq4', events: [] });
  let streams = 0;
  await page.route(h.apiPath('/api/events/stream'), (route) => {
    streams++;
    if (streams === 1) return route.fulfill({ status: 503, contentType: 'text/plain', body: 'restarting\n' });
    const ev = h.makeEvent(1, 'general', { product_name: 'Back again' });
    return route.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream' }, body: `data: ${JSON.stringify(ev)}\n\n` });
  });
  await h.gotoDashboard(page, server.origin);
  // An answer that is not an event stream ends the browser's own retries.
  await assertText(page, '#status-text', 'Reconnecting');
  await page.waitForFunction(() => document.querySelector('#value-body td')?.textContent === 'Back again', null, { timeout: 10000 });
  assert.equal(streams >= 2, true);
  h.assertCleanPage(assert, watch);
  await context.close();
});

test('raw table keeps the newest 200 rows', async () => {
  const recent = Array.from({ length: 150 }, (_, i) => h.makeEvent(i + 1, 'general', { accept_count: String(i + 1) }));
  const stream = Array.from({ length: 51 }, (_, i) => h.makeEvent(151 + i, 'general', { accept_count: String(151 + i) }));
  const { page, watch, context } = await livePage({ type: 'iq4', events: recent });
  await h.fakeStream(page, stream);
  await h.gotoDashboard(page, server.origin);
  await page.check('#raw-toggle');
  await assertText(page, '#stat-polls', '201');
  const data = await page.locator('#raw-body tr td:nth-child(3)').allTextContents();
  assert.equal(data.length, 200);
  assert.equal(data[0], 'accept_count=201');
  assert.equal(data[199], 'accept_count=2');
  assert.deepEqual(await page.locator('#value-body td').nth(1).textContent(), '201');
  h.assertCleanPage(assert, watch);
  await context.close();
});

test('server texts are shown as text, never run as markup', async () => {
  const hostile = (n) => `<img src=x onerror="window.__pwned=${n}">`;
  const history = [{ id: 'dev-a/b c?', ip: hostile(1), type: '<b>iq4</b>', connected_at: '2026-01-02T03:04:05Z', event_count: 1 }];
  const events = [
    h.makeEvent(1, 'general', { product_name: hostile(2), machine_id: '&amp; <script>window.__pwned=3</script>' }),
    { ...h.makeEvent(2, hostile(4), null, hostile(5)) },
  ];
  const { page, watch, context } = await livePage({ type: 'iq4', ip: hostile(6), events, history });
  await page.route(h.apiPath('/api/devices/dev-a%2Fb%20c%3F/events'), (route) => route.fulfill(jsonAnswer(200, events)));
  await h.gotoDashboard(page, server.origin);
  await page.locator('#value-body tr').first().waitFor();

  assert.equal(await page.textContent('#stat-device'), `${hostile(6)} · Metal Detector`);
  assert.equal(await page.locator('#value-body td').first().textContent(), hostile(2));
  assert.equal(await page.locator('#value-body td').nth(6).textContent(), '&amp; <script>window.__pwned=3</script>');
  assert.equal(await page.locator('#raw-body tr td:nth-child(2)').first().textContent(), hostile(4));
  assert.ok((await page.locator('#error-list li').first().textContent()).endsWith(hostile(5)));
  assert.equal(await page.locator('.history-title').textContent(), `${hostile(1)} · <b>iq4</b>`);
  // The session id is encoded where it stands in a path.
  const links = await page.locator('.history-actions a').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
  assert.deepEqual(links, ['/api/devices/dev-a%2Fb%20c%3F/export/csv', '/api/devices/dev-a%2Fb%20c%3F/export/json',
    '/api/devices/dev-a%2Fb%20c%3F/export/columns', '/api/devices/dev-a%2Fb%20c%3F/export/xlsx']);

  await page.click('.history-actions button');
  await page.locator('#past-banner').waitFor();  // the past view is fetched on its first use
  await page.waitForFunction(() => document.getElementById('placeholder').hidden);
  await waitRows(page, 2);
  assert.ok(watch.requests.some((r) => r.url === `${server.origin}/api/devices/dev-a%2Fb%20c%3F/events?limit=2000`));
  assert.equal(await page.textContent('#past-title'), `${hostile(1)} · <b>iq4</b>`);

  await page.waitForTimeout(200); // let any injected handler have its chance
  assert.equal(await page.locator('img').count(), 0);
  assert.equal(await page.locator('#data-section script, #history script, #past-banner b').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  h.assertCleanPage(assert, watch);
  await context.close();
});

test('past sessions: cards, past view, its failures and the way back', async () => {
  const history = [
    { id: 'dev-00000001', ip: '10.0.0.5', type: 'iq4', connected_at: '2026-01-02T03:04:05Z', disconnected_at: '2026-01-03T03:04:05Z', event_count: 7 },
    { id: 'dev-00000002', ip: '10.0.0.6', type: 'cw3', connected_at: '2026-01-02T03:04:05Z' },
    { id: 'dev-00000003', ip: '10.0.0.7', type: 'xq9', connected_at: '2026-01-02T03:04:05Z', disconnected_at: 'not a time', event_count: 3 },
    { id: 'dev-00000004', ip: '10.0.0.8', type: '', event_count: 3 },
  ];
  const expected = [
    // Start and end in local time, the duration, the number of events.
    ['10.0.0.5 · Metal Detector (LOMA IQ4)', 'Jan 2, 2026, 03:04 → Jan 3, 2026, 03:04 · 24 h 0 min · 7 events'],
    ['10.0.0.6 · Checkweigher (LOMA CW3)', 'Jan 2, 2026, 03:04 · 0 events'],
    ['10.0.0.7 · xq9', 'Jan 2, 2026, 03:04 · 3 events'],
    ['10.0.0.8 · Device', '3 events'],
  ];
  const { page, watch, context } = await h.openPage(browser, server.origin, { timezoneId: 'UTC' });
  await page.route(h.apiPath('/api/status'), (route) => route.fulfill({ contentType: 'application/json', body: statusBody({ history }) }));
  await page.route(h.apiPath('/api/devices/dev-00000001/events'), (route) => route.fulfill(jsonAnswer(200, [])));
  await page.route(h.apiPath('/api/devices/dev-00000002/events'), (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'failed to load events\n' }));
  await page.route(h.apiPath('/api/devices/dev-00000003/events'), (route) => route.fulfill(jsonAnswer(200, [
    h.makeEvent(1, 'general', { product_name: 'P' }),
    h.makeEvent(2, 'error', null, 'boom'),
  ])));
  await h.gotoDashboard(page, server.origin);
  await page.locator('#history').waitFor({ state: 'visible' });
  assert.equal(await page.textContent('#history h2'), 'Past Devices');
  const cards = await page.locator('.history-card').evaluateAll((els) => els.map((el) => [
    el.querySelector('.history-title').textContent, el.querySelector('.history-detail').textContent]));
  assert.deepEqual(cards, expected);

  const viewData = (i) => page.locator('.history-card').nth(i).getByRole('button', { name: 'View data' }).click();
  const back = async () => {
    await page.click('#past-back');
    await page.locator('#setup-row').waitFor({ state: 'visible' });
    assert.equal(await page.isVisible('#past-banner'), false);
    assert.equal(await page.isVisible('#history'), true);
    assert.equal(await page.textContent('#data-title'), 'Live Data');
  };

  await viewData(0);
  await assertText(page, '#placeholder', 'No events captured for this device.');
  assert.equal(await page.textContent('#past-title'), '10.0.0.5 · Metal Detector (LOMA IQ4)');
  assert.equal(await page.textContent('#past-detail'), expected[0][1]);
  assert.equal(await page.textContent('#data-title'), 'Metal Detector (LOMA IQ4) — Past data');
  assert.equal(await page.getAttribute('#past-csv', 'href'), '/api/devices/dev-00000001/export/csv');
  assert.equal(await page.getAttribute('#past-json', 'href'), '/api/devices/dev-00000001/export/json');
  for (const hiddenPart of ['#setup-row', '#history', '#status-row', '#wide-downloads', '#disconnect-button']) {
    assert.equal(await page.isVisible(hiddenPart), false, hiddenPart);
  }
  await back();

  await viewData(1);
  await assertText(page, '#placeholder', 'Could not load events.');
  await back();

  await viewData(2);
  await waitRows(page, 2);
  assert.equal(await page.textContent('#data-title'), 'xq9 — Past data');
  assert.equal(await page.isVisible('#placeholder'), false);
  // A past session's errors stay in its raw table.
  assert.equal(await page.isVisible('#error-box'), false);
  await back();
  assert.equal(await page.locator('#raw-body tr').count(), 0);

  const statusCalls = watch.requests.filter((r) => r.url === `${server.origin}/api/status`).length;
  assert.equal(statusCalls, 4, 'status loaded at start and after each "← Back"');
  assert.equal(watch.requests.filter((r) => r.url.includes('/api/devices/history')).length, 0);
  h.assertCleanPage(assert, watch);
  await context.close();
});

test('connect form: port rules, request body and failure messages', async () => {
  const { page, watch, context } = await h.openPage(browser, server.origin);
  let connected = false;
  await page.route(h.apiPath('/api/status'), (route) => route.fulfill({
    contentType: 'application/json',
    body: statusBody({ device: connected ? { connected: true, ip: '10.1.2.3', type: 'cw3', id: 'dev-00000009' } : { connected: false } }),
  }));
  const sent = [];
  let answer = () => jsonAnswer(400, { error: 'ip is required' });
  await page.route(h.apiPath('/api/device'), (route) => {
    sent.push({ body: JSON.parse(route.request().postData()), contentType: route.request().headers()['content-type'] });
    const a = answer();
    return a === 'abort' ? route.abort() : route.fulfill(a);
  });
  await h.gotoDashboard(page, server.origin);

  // Without a type the page asks for one and sends nothing.
  await page.fill('#device-ip', '10.1.2.3');
  await page.click('#connect-button');
  await assertText(page, '#connect-message', 'Please select your device type.');
  assert.equal(await page.$eval('#connect-message', (el) => getComputedStyle(el).color), 'rgb(211, 47, 47)');
  assert.equal(sent.length, 0);

  assert.equal(await page.isVisible('#advanced'), false);
  await page.selectOption('#device-type', 'cw3');
  assert.equal(await page.isVisible('#advanced'), true);
  assert.equal(await page.isVisible('#device-port'), false);
  await page.click('#advanced-toggle');
  assert.equal(await page.getAttribute('#advanced-toggle', 'aria-expanded'), 'true');
  assert.equal(await page.inputValue('#device-port'), '10010');
  assert.equal(await page.textContent('#port-help'), 'Default for LOMA CW3 checkweighers is 10010. Only change this if your device uses a different port.');
  await page.fill('#device-ip', '  10.1.2.3 ');

  const message = () => page.locator('#connect-message').innerText();
  const checks = h.THINGS_TO_CHECK.join('\n');
  for (const [port, expectedPort] of [['', 10010], ['0', 10010], ['10010', 10010], ['4001', 4001]]) {
    await page.fill('#device-port', port);
    await page.click('#connect-button');
    await page.waitForFunction(() => document.getElementById('connect-message').textContent !== '');
    assert.deepEqual(sent.at(-1).body, { ip: '10.1.2.3', device_type: 'cw3', port: expectedPort }, `port field "${port}"`);
    assert.equal(sent.at(-1).contentType, 'application/json');
    assert.equal(await message(), `ip is required\n\n${checks}`);
    assert.equal(await page.textContent('#connect-button'), 'Connect');
    assert.equal(await page.isEnabled('#connect-button'), true);
  }

  // Choosing a type again resets the port to the default.
  await page.selectOption('#device-type', 'iq4');
  assert.equal(await page.inputValue('#device-port'), '10010');
  assert.equal(await page.textContent('#port-help'), 'Default for LOMA IQ4 metal detectors is 10010. Only change this if your device uses a different port.');

  answer = () => ({ status: 500, contentType: 'text/plain', body: 'oops' });
  await page.click('#connect-button');
  await page.waitForFunction(() => document.getElementById('connect-message').textContent.startsWith('Connection failed.'));
  assert.equal(await message(), `Connection failed.\n\n${checks}`);

  answer = () => 'abort';
  await page.click('#connect-button');
  await assertText(page, '#connect-message', 'Network error');

  // A request still in flight shows its state on the button.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  answer = () => ({ ...jsonAnswer(200, { device_type: 'Checkweigher', id: 'dev-00000009', ip: '10.1.2.3', message: 'Connected to Checkweigher at 10.1.2.3', status: 'registered' }) });
  await page.unroute(h.apiPath('/api/device'));
  await page.route(h.apiPath('/api/device'), async (route) => {
    await held;
    connected = true;
    await route.fulfill(answer());
  });
  await page.selectOption('#device-type', 'cw3');
  await page.click('#connect-button');
  await assertText(page, '#connect-button', 'Testing connection...');
  assert.equal(await page.isEnabled('#connect-button'), false);
  release();
  await assertText(page, '#connect-message', 'Connected to Checkweigher at 10.1.2.3');
  assert.equal(await page.$eval('#connect-message', (el) => getComputedStyle(el).color), 'rgb(46, 125, 50)');
  await page.locator('#data-section').waitFor({ state: 'visible' });
  assert.equal(await page.textContent('#data-title'), 'Checkweigher — Live Data');
  assert.equal(await page.textContent('#stat-device'), '10.1.2.3 · Checkweigher');
  assert.equal(await page.isVisible('#setup-row'), false);
  h.assertCleanPage(assert, watch);
  await context.close();
});

test('disconnect failures stay in the confirm card; a failed status changes nothing', async () => {
  const { page, watch, context } = await livePage({ type: 'cw3', ip: '10.9.8.7' });
  let answer;
  const bodies = [];
  await page.route(h.apiPath('/api/device/disconnect'), (route) => {
    bodies.push(route.request().postData());
    const a = answer();
    return a === 'abort' ? route.abort() : route.fulfill(a);
  });
  await h.gotoDashboard(page, server.origin);
  await page.locator('#disconnect-button').waitFor({ state: 'visible' });
  assert.equal(await page.getAttribute('#disconnect-button', 'aria-label'), 'Disconnect device');
  await page.click('#disconnect-button');
  const dialog = page.getByRole('alertdialog', { name: 'Disconnect 10.9.8.7 · Checkweigher?' });
  await dialog.waitFor({ state: 'visible' });
  await page.click('#confirm-cancel');
  assert.equal(await dialog.isVisible(), false);
  await page.click('#disconnect-button');

  for (const [reply, text] of [
    [jsonAnswer(409, { error: 'no device is connected' }), 'no device is connected'],
    [{ status: 500, contentType: 'text/plain', body: 'x' }, 'Could not disconnect.'],
    ['abort', 'Network error.'],
  ]) {
    answer = () => reply;
    await page.click('#confirm-yes');
    await assertText(page, '#confirm-message', text);
    assert.equal(await page.textContent('#confirm-yes'), 'Yes, disconnect');
    assert.equal(await page.isEnabled('#confirm-yes'), true);
    assert.equal(await page.isEnabled('#confirm-cancel'), true);
    assert.equal(await page.isVisible('#data-section'), true);
  }
  assert.deepEqual(bodies, [null, null, null], 'disconnect sends no body');
  await context.close();

  // Status answered with a failure: the setup view stays as it is.
  const second = await h.openPage(browser, server.origin);
  await second.page.route(h.apiPath('/api/status'), (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'no' }));
  await second.page.goto(server.origin + '/');
  await second.page.waitForLoadState('networkidle');
  assert.equal(await second.page.isVisible('#setup-row'), true);
  assert.equal(await second.page.isVisible('#data-section'), false);
  assert.equal(await second.page.isVisible('#history'), false);
  h.assertCleanPage(assert, watch);
  h.assertCleanPage(assert, second.watch);
  await second.context.close();
});

// Waits until the raw table holds at least n rows (it may be hidden).
function waitRows(page, n) {
  return page.waitForFunction((want) => document.querySelectorAll('#raw-body tr').length >= want, n, { timeout: 10000 });
}

async function assertText(page, selector, text) {
  await page.waitForFunction(
    ([sel, want]) => document.querySelector(sel)?.textContent === want,
    [selector, text],
    { timeout: 5000 },
  ).catch(async () => {
    assert.equal(await page.textContent(selector), text, selector);
  });
}

test('what most loads never use is fetched on first use; a part that did not come says so and comes on the next opening', async () => {
  const { page, watch, context } = await livePage({ type: 'iq4', events: [h.makeEvent(1, 'general', { product_name: 'P' })] });
  await h.gotoDashboard(page, server.origin);
  await page.locator('#value-body tr').first().waitFor();
  await page.locator('#alarms-card').waitFor({ state: 'visible' });
  const fetched = () => watch.requests.map((r) => new URL(r.url).pathname);
  for (const path of ['/setup.js', '/checks_form.js', '/checks_form.html', '/alarm_rules.js', '/notify_settings.js',
    '/report.js', '/report_view.js', '/past_view.js', '/forms.css', '/report.css']) {
    assert.ok(!fetched().includes(path), `${path} fetched by the first load`);
  }

  // The rules panel's code does not come: the panel says so, and the next
  // opening fetches it.
  let refuse = true;
  await page.route('**/alarm_rules.js', (route) => (refuse ? route.abort() : route.continue()));
  const summary = page.locator('.alarms-rules summary');
  await summary.click();
  await page.locator('.alarms-rules .panel-trouble').waitFor();
  refuse = false;
  await summary.click();
  await summary.click();
  await page.locator('.alarms-rule').first().waitFor();
  assert.equal(await page.locator('.alarms-rules .panel-trouble').count(), 0);
  assert.equal(await page.locator('link[href="forms.css"]').count(), 1);

  // A header button fetches the device's controls and then does its job.
  await page.locator('#disconnect-button').click();
  await page.locator('#confirm-card').waitFor();
  assert.match(await page.textContent('#confirm-title'), /^Disconnect /);
  assert.ok(fetched().includes('/setup.js'));
  await context.close();
});

test('the connect form waits for its code: greyed out, said so when it does not come, and working once it comes', async () => {
  const { page, context, watch } = await h.openPage(browser, server.origin);
  await page.clock.install({ time: new Date() });
  await page.route(h.apiPath('/api/status'), (route) => route.fulfill({ contentType: 'application/json', body: statusBody() }));
  let refuse = true;
  await page.route('**/setup.js', (route) => (refuse ? route.abort() : route.continue()));
  await h.gotoDashboard(page, server.origin);
  await page.waitForFunction(() => document.getElementById('connect-message').textContent !== '');
  assert.equal(await page.textContent('#connect-message'),
    'The connect form could not be loaded: the program did not answer. The page tries again by itself.');
  assert.ok(await page.locator('#connect-button').isDisabled());

  // The next status (every 5 s) fetches it again.
  refuse = false;
  await page.clock.fastForward(6000);
  await page.waitForFunction(() => !document.getElementById('connect-button').disabled);
  assert.equal(await page.textContent('#connect-message'), '');
  assert.equal(watch.pageErrors.length, 0, watch.pageErrors.join('\n'));
  await context.close();
});
