// The large figures a technician reads from two metres, at 1280x800 and on
// a phone (375x812): a CW3's mean weight against nominal and its reject
// limits, an IQ4's signal against its threshold, each in and out of limits;
// the trend chart's labelled limit lines and distinct axis labels; values
// greyed with their age once they are older than one poll interval.
// Screenshots go to test-artifacts/browser/figures-*.png.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from '../lib/harness.mjs';

const RED = 'rgb(211, 47, 47)';
const GREEN = 'rgb(46, 125, 50)';
const GREY = 'rgb(138, 133, 126)';
const SIZES = [[1280, 800], [375, 812]];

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

// Events of one poll, timed `ago` seconds before now.
function stamped(ev, ago) {
  ev.timestamp = new Date(Date.now() - ago * 1000).toISOString();
  return ev;
}

const NOW = Math.floor(Date.now() / 1000);
const CASES = [
  {
    name: 'cw3-in',
    type: 'cw3',
    events: [
      h.makeEvent(1, 'product_settings', { product_name: 'Oats', nominal: '0500.0', low_reject: '495.0', high_reject: '510.0' }),
      h.makeEvent(2, 'current_stats', { mean_weight: '501.2', packs_accepted: '996', packs_rejected_total: '4', t1t2_percent: '0.2' }),
    ],
    series: { type: 'cw3', t0: NOW - 600, t: [0, 300, 580], v: [500.5, 503.1, 501.2], r: [1, 2, 4], limits: [[0, 500, 495, 510]], errors: [] },
    value: '501.2', colour: GREEN, verdict: 'Within limits',
    list: [['Nominal (g)', '500.0'], ['Low reject (g)', '495.0'], ['High reject (g)', '510.0'], ['Rejects per 1000', '4.0'], ['T1T2 %', '0.2']],
    tags: ['Nominal 500', 'Low reject 495', 'High reject 510'],
  },
  {
    name: 'cw3-out',
    type: 'cw3',
    events: [
      h.makeEvent(1, 'product_settings', { product_name: 'Oats', nominal: '500.0', low_reject: '495.0', high_reject: '510.0' }),
      h.makeEvent(2, 'current_stats', { mean_weight: '493.8', packs_accepted: '950', packs_rejected_total: '50', t1t2_percent: '3.5' }),
    ],
    series: { type: 'cw3', t0: NOW - 600, t: [0, 300, 580], v: [499.0, 496.0, 493.8], r: [10, 30, 50], limits: [[0, 500, 495, 510]], errors: [400] },
    value: '493.8', colour: RED, verdict: 'Below low reject',
    list: [['Nominal (g)', '500.0'], ['Low reject (g)', '495.0'], ['High reject (g)', '510.0'], ['Rejects per 1000', '50.0'], ['T1T2 %', '3.5']],
    tags: ['Nominal 500', 'Low reject 495', 'High reject 510'],
  },
  {
    name: 'iq4-in',
    type: 'iq4',
    events: [h.makeEvent(1, 'general', { product_name: 'Biscuits', current_resultant: '0042', threshold: '120', reject_count: '8', accept_count: '900' })],
    // Rejects counted over the session: 3 -> 4 (1), a reset to 2 (2), 6 (4),
    // and the live event's 8 (2).
    series: { type: 'iq4', t0: NOW - 600, t: [0, 200, 400, 580], v: [30, 45, 38, 41], a: [20, 22, 21, 22], r: [3, 4, 2, 6], limits: [[0, 120]], errors: [] },
    value: '42', colour: GREEN, verdict: 'Below threshold',
    list: [['Threshold', '120'], ['Rejects this session', '9']],
    tags: ['Threshold 120'],
  },
  {
    name: 'iq4-out',
    type: 'iq4',
    events: [h.makeEvent(1, 'general', { product_name: 'Biscuits', current_resultant: '180', threshold: '120', reject_count: '7', accept_count: '900' })],
    series: { type: 'iq4', t0: NOW - 600, t: [0, 200, 400, 580], v: [30, 45, 38, 41], a: [20, 22, 21, 22], r: [3, 4, 5, 6], limits: [[0, 100], [300, 120]], errors: [] },
    value: '180', colour: RED, verdict: 'At or over threshold',
    list: [['Threshold', '120'], ['Rejects this session', '4']],
    tags: ['Threshold 120'],
  },
];

for (const c of CASES) {
  for (const [width, height] of SIZES) {
    test(`${c.name} at ${width}x${height}: the large figures above the fold, coloured by the limits, and the chart's limit lines`, async () => {
      const { page, watch, context } = await h.openPage(browser, server.origin, { width, height });
      try {
        await h.fakeConnected(page, { type: c.type, events: [] });
        await h.fakeStream(page, c.events.map((ev) => stamped(ev, 1)));
        await page.route(h.apiPath('/api/series'), (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(c.series) }));
        await h.gotoDashboard(page, server.origin);
        await page.locator('#figures').waitFor({ state: 'visible' });
        await page.waitForSelector('#chart-box svg');
        await page.waitForFunction((want) => document.getElementById('fig-list').textContent.includes(want), c.list.at(-1)[1]);

        assert.equal(await page.textContent('#fig-value'), c.value);
        assert.equal(await page.textContent('#fig-verdict'), c.verdict);
        assert.equal(await page.$eval('#fig-value', (n) => getComputedStyle(n).color), c.colour);
        assert.equal(await page.$eval('#fig-verdict', (n) => getComputedStyle(n).color), c.colour);
        const list = await page.locator('#fig-list > div').evaluateAll((items) => items.map((d) => [d.querySelector('dt').textContent, d.querySelector('dd').textContent]));
        assert.deepEqual(list, c.list);
        // Large: the main figure at least 40 px high, every figure above the fold.
        const fig = await page.$eval('#figures', (n) => n.getBoundingClientRect().toJSON());
        assert.ok(fig.bottom <= height, `figures end at ${fig.bottom}px in a ${height}px window`);
        const big = await page.$eval('#fig-value', (n) => parseFloat(getComputedStyle(n).fontSize));
        assert.ok(big >= 40, `main figure is ${big}px`);
        if (width >= 1280) {
          const chart = await page.$eval('#chart-card', (n) => n.getBoundingClientRect().toJSON());
          assert.ok(chart.bottom <= height, `chart ends at ${chart.bottom}px in a ${height}px window`);
        }

        // The chart: each limit line tagged with its value and inside the
        // value axis; labels of each axis distinct.
        const chart = await page.$eval('#chart-box svg', (svg) => ({
          tags: [...svg.querySelectorAll('.chart-limit')].map((n) => n.textContent),
          yticks: [...svg.querySelectorAll('.chart-ytick')].map((n) => n.textContent),
          times: [...svg.querySelectorAll('.chart-time')].map((n) => n.textContent),
          plot: (({ x, y, width, height }) => ({ x, y, width, height }))(svg.querySelector('rect').getBBox()),
          limits: [...svg.querySelectorAll('[data-series="nominal"], [data-series="low"], [data-series="high"], [data-series="threshold"]')].map((p) => { const b = p.getBBox(); return { y: b.y, height: b.height }; }),
        }));
        assert.deepEqual([...chart.tags].sort(), [...c.tags].sort());
        assert.ok(chart.yticks.length >= 3, JSON.stringify(chart.yticks));
        assert.equal(new Set(chart.yticks).size, chart.yticks.length, `repeated value labels ${chart.yticks}`);
        assert.ok(chart.times.length >= 2, JSON.stringify(chart.times));
        assert.equal(new Set(chart.times).size, chart.times.length, `repeated time labels ${chart.times}`);
        assert.equal(chart.limits.length, c.tags.length);
        for (const box of chart.limits) {
          assert.ok(box.y > chart.plot.y && box.y + box.height < chart.plot.y + chart.plot.height,
            `limit line at ${box.y} inside the plot ${JSON.stringify(chart.plot)}`);
        }
        if (c.type === 'iq4') assert.equal(chart.yticks[0], '0', 'the signal is seen from zero');
        await page.screenshot({ path: h.artifactPath(`figures-${c.name}-${width}.png`) });
        h.assertCleanPage(assert, watch);
      } finally {
        await context.close();
      }
    });
  }
}

test('values older than one poll interval are greyed with their age, and a new poll brings the colour back', async () => {
  const { page, watch, context } = await h.openPage(browser, server.origin, { width: 1280, height: 800, timezoneId: 'UTC' });
  try {
    await page.clock.install({ time: new Date('2026-06-24T18:57:30Z') });
    const c = CASES[0];
    const events = c.events.map((ev) => { ev.timestamp = '2026-06-24T18:57:29Z'; return ev; });
    await h.fakeConnected(page, { type: 'cw3', events });
    await page.route(h.apiPath('/api/events/stream'), (route) => route.fulfill({ status: 204, body: '' }));
    await page.route(h.apiPath('/api/series'), (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(c.series) }));
    await h.gotoDashboard(page, server.origin);
    await page.locator('#figures').waitFor({ state: 'visible' });
    await page.clock.pauseAt(new Date('2026-06-24T18:57:38Z'));
    await page.clock.runFor(1000);  // 10 s old: fresh
    assert.equal(await page.$eval('#fig-value', (n) => getComputedStyle(n).color), GREEN);
    assert.equal(await page.textContent('#fig-age'), '');
    await page.clock.runFor(5000);  // 15 s old: a poll should have replaced them
    assert.equal(await page.$eval('#fig-value', (n) => getComputedStyle(n).color), GREY);
    assert.equal(await page.textContent('#fig-age'), 'updated 15 s ago');
    assert.equal(await page.$eval('#value-body td', (n) => getComputedStyle(n).color), GREY);
    assert.equal(await page.textContent('#values-age'), 'updated 15 s ago');
    await page.screenshot({ path: h.artifactPath('figures-stale-1280.png') });
    h.assertCleanPage(assert, watch);
  } finally {
    await context.close();
  }
});

// The status card follows the server's "device_status" when the status
// answer has one; the page keeps deciding from the events otherwise (the
// dashboard tests cover that).
test('the status card says what the server decided about the device', async () => {
  const cases = [
    [{ state: 'online', last_answer: '2026-06-24T12:55:24Z' }, 'Online', GREEN, ''],
    [{ state: 'not_answering', since: '2026-06-24T12:55:34Z', error: '[connection_timeout] read tcp: i/o timeout' },
      'Not answering since 12:55:34', RED, 'Not answering since 12:55:34[connection_timeout] read tcp: i/o timeout'],
    [{ state: 'no_data', since: '2026-06-24T12:56:14Z' }, 'No data since 12:56:14', RED, 'No data since 12:56:14'],
    [{ state: 'no_data' }, 'No data', RED, 'No data'],
    [{ state: 'waiting' }, 'Connecting', 'rgb(176, 174, 165)', ''],
  ];
  for (const [deviceStatus, text, colour, banner] of cases) {
    const { page, watch, context } = await h.openPage(browser, server.origin, { width: 375, height: 812, timezoneId: 'UTC' });
    try {
      await h.fakeConnected(page, { type: 'iq4', events: [stamped(h.makeEvent(1, 'general', { current_resultant: '10', threshold: '120' }), 1)] });
      await page.route(h.apiPath('/api/status'), (route) => route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({
          device: { id: 'dev-0000000a', ip: '127.0.0.1', type: 'iq4', connected_at: '2026-06-24T12:00:00Z', connected: true },
          stats: { events_in_buffer: 1, events_total: 1 }, history: [],
          device_status: { ...deviceStatus, interval_seconds: 10, checked_at: '2026-06-24T12:56:20Z' },
        }),
      }));
      await page.route(h.apiPath('/api/events/stream'), (route) => route.fulfill({ status: 204, body: '' }));
      await h.gotoDashboard(page, server.origin);
      await page.waitForFunction((want) => document.getElementById('status-text').textContent === want, text);
      assert.equal(await page.$eval('#status-dot', (n) => getComputedStyle(n).backgroundColor), colour, text);
      assert.equal(banner ? await page.textContent('#offline-banner') : '', banner);
      assert.equal(await page.isVisible('#offline-banner'), banner !== '');
      if (deviceStatus.state === 'not_answering') await page.screenshot({ path: h.artifactPath('figures-not-answering-375.png') });
      h.assertCleanPage(assert, watch);
    } finally {
      await context.close();
    }
  }
});

