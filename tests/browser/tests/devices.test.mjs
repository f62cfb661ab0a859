// Connecting real simulated devices through the form: the value table, the
// raw table and "Polls" follow the server's events, from the recent list and
// then from the live stream; a refusing port and a device that starts
// answering wrongly show their messages.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from '../lib/harness.mjs';

let browser;

before(async () => {
  browser = await h.launchBrowser();
});

after(async () => {
  await browser?.close();
});

// Waits for the live stream to deliver its first event (the collector polls
// at once on connect, then every 10 seconds).
function waitOnline(page) {
  return page.waitForFunction(() => document.getElementById('status-text').textContent === 'Online', null, { timeout: 25000 });
}

function waitRows(page, n) {
  return page.waitForFunction((want) => document.querySelectorAll('#raw-body tr').length >= want, n, { timeout: 15000 });
}

test('IQ4: values, raw events and polls, then errors when the device answers wrongly', async () => {
  const sim = await h.startLomasim('iq4');
  const server = await h.startLinetally();
  const { page, watch, context } = await h.openPage(browser, server.origin);
  try {
    await h.gotoDashboard(page, server.origin);
    await h.connectThroughForm(page, 'iq4', sim.port);
    assert.equal(await page.textContent('#connect-message'), 'Connected to Metal Detector at 127.0.0.1');
    assert.equal(await page.textContent('#stat-device'), '127.0.0.1 · Metal Detector');
    assert.equal(await page.textContent('#data-title'), 'Metal Detector — Live Data');
    assert.equal(await page.isVisible('#setup-row'), false);
    assert.equal(await page.isVisible('#phone-button'), true);
    assert.equal(await page.isVisible('#disconnect-button'), true);

    await page.locator('#value-body tr').first().waitFor();
    assert.deepEqual(await h.labelsOf(page), h.IQ4_GENERAL_LABELS);
    const general = (await server.getJSON('/api/events?limit=50')).filter((ev) => ev.command === 'general').at(-1);
    const values = await page.locator('#value-body td').allTextContents();
    assert.equal(values[0], general.data.product_name);
    assert.equal(values[1], general.data.accept_count);

    // The next poll arrives through the stream.
    await waitOnline(page);
    const events = await server.getJSON('/api/events?limit=50');
    await waitRows(page, events.length);
    assert.equal(await page.textContent('#stat-polls'), String(events.at(-1).id));
    const commands = await h.rawCommands(page);
    assert.deepEqual(commands, events.map((ev) => ev.command).reverse());
    assert.ok(commands.includes('general') && commands.includes('contaminants'), commands.join(','));
    assert.equal(await page.isVisible('#error-box'), false);

    // From now on the device answers with the wrong prefix: the next poll fails.
    sim.signal('SIGUSR2');
    await page.locator('#error-box').waitFor({ state: 'visible', timeout: 25000 });
    const errorEvent = (await server.getJSON('/api/events?limit=50')).find((ev) => !ev.success);
    assert.ok(errorEvent && errorEvent.error, 'the server recorded an error event');
    const entry = await page.locator('#error-list li').first().textContent();
    assert.match(entry, /^\d{2}:\d{2}:\d{2} — /);
    assert.ok(entry.endsWith(` — ${errorEvent.error}`), entry);
    await page.check('#raw-toggle');
    const top = page.locator('#raw-body tr').first();
    assert.equal(await top.locator('td').nth(1).textContent(), 'error');
    assert.equal(await top.locator('.err').evaluate((el) => getComputedStyle(el).color), 'rgb(211, 47, 47)');
    h.assertCleanPage(assert, watch);
  } finally {
    await context.close();
    await server.stop();
    await sim.stop();
  }
});

test('CW3: the value table switches between its field lists as events arrive', async () => {
  const sim = await h.startLomasim('cw3');
  const server = await h.startLinetally();
  const { page, watch, context } = await h.openPage(browser, server.origin);
  await page.addInitScript(() => {
    window.__valueTables = [];
    document.addEventListener('DOMContentLoaded', () => {
      const body = document.getElementById('value-body');
      new MutationObserver((records) => {
        for (const record of records) {
          const labels = [...record.addedNodes].filter((n) => n.nodeName === 'TR').map((row) => row.querySelector('th').textContent);
          if (labels.length) window.__valueTables.push(labels);
        }
      }).observe(body, { childList: true });
    });
  });
  try {
    await h.gotoDashboard(page, server.origin);
    await h.connectThroughForm(page, 'cw3', sim.port);
    assert.equal(await page.textContent('#stat-device'), '127.0.0.1 · Checkweigher');
    await page.locator('#value-body tr').first().waitFor();
    // The first poll comes with the recent events, before the stream has
    // delivered anything: its success already shows.
    assert.equal(await page.textContent('#status-text'), 'Online');
    await waitOnline(page);
    const events = await server.getJSON('/api/events?limit=50');
    await waitRows(page, events.length);

    // Every field list at once, current stats first, each from its own
    // command's newest event.
    const sections = ['Current stats', ...h.CW3_LABELS.current_stats, 'Product settings', ...h.CW3_LABELS.product_settings,
      'Machine', ...h.CW3_LABELS.machine];
    assert.deepEqual(await h.labelsOf(page), sections);
    const newest = events.filter((ev) => ev.success && ev.command === 'current_stats').at(-1);
    const mean = await page.locator('#value-body tr', { hasText: 'Mean Weight (g)' }).locator('td').textContent();
    assert.equal(mean, newest.data.mean_weight);

    // Every command of the device shows in the raw table, newest first.
    const commands = await h.rawCommands(page);
    assert.deepEqual(commands, events.map((ev) => ev.command).reverse());
    const distinct = new Set(commands);
    assert.equal(distinct.size, 5, [...distinct].join(','));
    assert.equal(await page.textContent('#stat-polls'), String(events.at(-1).id));
    h.assertCleanPage(assert, watch);
  } finally {
    await context.close();
    await server.stop();
    await sim.stop();
  }
});

test('a device that refuses the connection explains what to check', async () => {
  const server = await h.startLinetally();
  const port = await h.freePort(); // nothing listens there now
  const { page, watch, context } = await h.openPage(browser, server.origin);
  try {
    await h.gotoDashboard(page, server.origin);
    await page.selectOption('#device-type', 'iq4');
    await page.click('#advanced-toggle');
    await page.fill('#device-port', String(port));
    await page.fill('#device-ip', '127.0.0.1');
    await page.click('#connect-button');
    await page.waitForFunction(() => document.getElementById('connect-message').textContent !== '', null, { timeout: 15000 });
    const text = await page.locator('#connect-message').innerText();
    const [first, ...rest] = text.split('\n');
    assert.match(first, new RegExp(`^connection refused at 127\\.0\\.0\\.1:${port}\\b`));
    assert.deepEqual(rest, ['', ...h.THINGS_TO_CHECK]);
    assert.equal(await page.textContent('#connect-message strong'), 'Things to check:');
    assert.equal(await page.$eval('#connect-message', (el) => getComputedStyle(el).color), 'rgb(211, 47, 47)');
    assert.equal(await page.textContent('#connect-button'), 'Connect');
    assert.equal(await page.isEnabled('#connect-button'), true);
    assert.equal(await page.isVisible('#data-section'), false);
    assert.equal((await server.status()).device.connected, false);
    h.assertCleanPage(assert, watch);
  } finally {
    await context.close();
    await server.stop();
  }
});
