// A whole session against the real program and a simulated IQ4: downloads of
// the open session, disconnecting through the confirm card, the session under
// "Past Devices", its past view and downloads, and "← Back" to the setup view
// and to the live view.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import * as h from '../lib/harness.mjs';

let browser;
let sim;
let server;

before(async () => {
  browser = await h.launchBrowser();
  sim = await h.startLomasim('iq4');
  server = await h.startLinetally();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await sim?.stop();
});

// Clicks a download link and returns the name the browser saves it under
// and its content.
async function download(page, locator) {
  const [file] = await Promise.all([page.waitForEvent('download'), locator.click()]);
  const savedPath = await file.path();
  return { name: file.suggestedFilename(), body: fs.readFileSync(savedPath, 'utf8') };
}

function checkCSV(body, minRecords) {
  const lines = body.split('\n');
  assert.equal(lines[0], 'id,timestamp,device_ip,command,success,data,error');
  assert.equal(lines.at(-1), '', 'ends with a line feed');
  const records = lines.slice(1, -1);
  assert.ok(records.length >= minRecords, `${records.length} records`);
  for (const record of records) assert.match(record, /^\d+,\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ,127\.0\.0\.1,\w+,(true|false),/);
  return records.length;
}

test('downloads, disconnect, past devices and the way back', async () => {
  const { page, watch, context } = await h.openPage(browser, server.origin);
  try {
    await h.gotoDashboard(page, server.origin);
    await h.connectThroughForm(page, 'iq4', sim.port);
    await page.waitForFunction(() => document.querySelectorAll('#raw-body tr').length >= 2, null, { timeout: 15000 });

    // The open session downloads under the server's names.
    const wide = page.locator('#wide-downloads a');
    assert.deepEqual(await wide.evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute('href')])),
      [['Download CSV', '/api/export/csv'], ['Download JSON', '/api/export/json'], ['Download columns CSV', '/api/export/columns'],
        ['Download checks CSV', '/api/export/checks'], ['Download Excel workbook', '/api/export/xlsx']]);
    const checks = await download(page, wide.nth(3));
    assert.match(checks.name, /^tessaline-dev-[0-9a-f]{8}-checks\.csv$/);
    assert.ok(checks.body.startsWith('\ufeffseq,time_local,time_utc,'), 'UTF-8 with a byte order mark');
    const csv = await download(page, wide.nth(0));
    assert.equal(csv.name, 'tessaline-events.csv');
    checkCSV(csv.body, 2);
    const json = await download(page, wide.nth(1));
    assert.equal(json.name, 'tessaline-events.json');
    const exported = JSON.parse(json.body);
    assert.ok(Array.isArray(exported) && exported.length >= 2);
    assert.deepEqual(Object.keys(exported[0]).slice(0, 5), ['id', 'timestamp', 'device_ip', 'command', 'success']);

    // The confirm card: cancel, then its own download links, then confirm.
    await page.click('#disconnect-button');
    const dialog = page.getByRole('alertdialog', { name: 'Disconnect 127.0.0.1 · Metal Detector?' });
    await dialog.waitFor({ state: 'visible' });
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await dialog.isVisible(), false);
    await page.click('#disconnect-button');
    await dialog.waitFor({ state: 'visible' });
    const cardLinks = dialog.getByRole('link');
    assert.deepEqual(await cardLinks.evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute('href')])),
      [['Download CSV', '/api/export/csv'], ['Download JSON', '/api/export/json']]);
    assert.equal((await download(page, cardLinks.nth(0))).name, 'tessaline-events.csv');

    await dialog.getByRole('button', { name: 'Yes, disconnect' }).click();
    await page.locator('#setup-row').waitFor({ state: 'visible', timeout: 10000 });
    for (const gone of ['#data-section', '#disconnect-button', '#phone-button', '#confirm-card']) {
      assert.equal(await page.isVisible(gone), false, gone);
    }
    assert.equal(await page.textContent('#connect-message'), '', 'no stale "Connected to ..." under the form');
    assert.equal(await page.textContent('#stat-polls'), '0');
    assert.equal(await page.textContent('#placeholder'), 'Waiting for data from device...');
    assert.equal(await page.locator('#raw-body tr').count(), 0);
    assert.equal(await page.textContent('#confirm-yes'), 'Yes, disconnect');

    // The closed session under "Past Devices".
    const status = await server.status();
    assert.equal(status.device.connected, false);
    assert.equal(status.history.length, 1);
    const session = status.history[0];
    await page.locator('#history').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#history h2'), 'Past Devices');
    const card = page.locator('.history-card');
    assert.equal(await card.count(), 1);
    assert.equal(await card.locator('.history-title').textContent(), '127.0.0.1 · Metal Detector (LOMA IQ4)');
    assert.ok((await card.locator('.history-detail').textContent()).endsWith(` · ${session.event_count} events`));

    const csvName = `tessaline-${session.id}.csv`;
    const jsonName = `tessaline-${session.id}.json`;
    const cardCSV = await download(page, card.getByRole('link', { name: 'CSV' }));
    assert.equal(cardCSV.name, csvName);
    assert.equal(checkCSV(cardCSV.body, 1), session.event_count);
    const cardJSON = await download(page, card.getByRole('link', { name: 'JSON' }));
    assert.equal(cardJSON.name, jsonName);
    assert.equal(JSON.parse(cardJSON.body).length, session.event_count);

    // "View data" shows the session's events read-only.
    await card.getByRole('button', { name: 'View data' }).click();
    await page.locator('#past-banner').waitFor({ state: 'visible' });
    await page.locator('#value-body tr').first().waitFor();
    assert.equal(await page.textContent('#past-title'), '127.0.0.1 · Metal Detector (LOMA IQ4)');
    assert.equal(await page.textContent('#data-title'), 'Metal Detector (LOMA IQ4) — Past data');
    assert.deepEqual(await h.labelsOf(page), h.IQ4_GENERAL_LABELS);
    const pastEvents = await server.getJSON(`/api/devices/${session.id}/events`);
    assert.equal(pastEvents.length, session.event_count);
    assert.equal(await page.locator('#raw-body tr').count(), Math.min(200, pastEvents.length));
    assert.deepEqual(await h.rawCommands(page), pastEvents.map((ev) => ev.command).reverse().slice(0, 200));
    for (const hidden of ['#setup-row', '#history', '#status-row', '#wide-downloads', '#disconnect-button']) {
      assert.equal(await page.isVisible(hidden), false, hidden);
    }
    assert.equal((await download(page, page.locator('#past-csv'))).name, csvName);
    assert.equal((await download(page, page.locator('#past-json'))).name, jsonName);

    await page.getByRole('button', { name: '← Back' }).click();
    await page.locator('#setup-row').waitFor({ state: 'visible' });
    assert.equal(await page.isVisible('#past-banner'), false);
    assert.equal(await page.isVisible('#data-section'), false);
    assert.equal(await page.isVisible('#history'), true);
    assert.equal(await page.textContent('#data-title'), 'Live Data');

    // With a device connected again, "← Back" returns to the live view.
    await h.connectThroughForm(page, 'iq4', sim.port);
    await page.waitForFunction(() => document.querySelectorAll('#raw-body tr').length >= 1, null, { timeout: 15000 });
    await page.locator('.history-card').getByRole('button', { name: 'View data' }).click();
    await page.locator('#past-banner').waitFor({ state: 'visible' });
    await page.getByRole('button', { name: '← Back' }).click();
    await page.locator('#status-row').waitFor({ state: 'visible' });
    await page.waitForFunction(() => document.querySelectorAll('#raw-body tr').length >= 1, null, { timeout: 15000 });
    assert.equal(await page.isVisible('#setup-row'), false);
    assert.equal(await page.isVisible('#wide-downloads'), true);
    assert.equal(await page.isVisible('#disconnect-button'), true);
    assert.equal(await page.textContent('#data-title'), 'Live Data');
    assert.equal(await page.textContent('#stat-device'), '127.0.0.1 · Metal Detector');
    h.assertCleanPage(assert, watch);
  } finally {
    await context.close();
  }
});
