// The alarms on the page, against the real program and a simulated
// checkweigher: the banner at the top of the live view, the sound (silent
// until the page is touched, then a call for each new alarm and again every
// minute while one waits), the acknowledgement with the person's name, and
// the rules panel (a refused figure, a saved one with who changed it), at
// 1280 px and at 375 px. Screenshots in test-artifacts/browser/.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from '../lib/harness.mjs';

let browser;

before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser?.close(); });

// Stands in for the browser's audio: counts the tones the page starts, by
// frequency, so that a test hears what a technician would.
function fakeAudio() {
  window.__tones = [];
  window.__audioContexts = 0;
  class FakeAudioContext {
    constructor() {
      window.__audioContexts += 1;
      this.state = 'running';
      this.currentTime = 0;
      this.destination = {};
    }
    resume() { return Promise.resolve(); }
    createGain() { return { gain: { value: 1 }, connect: (next) => next }; }
    createOscillator() {
      const osc = { frequency: { value: 440 }, connect: (next) => next, stop() {} };
      osc.start = () => window.__tones.push(osc.frequency.value);
      return osc;
    }
  }
  window.AudioContext = FakeAudioContext;
  window.webkitAudioContext = FakeAudioContext;
}

async function firstPoll(server) {
  const deadline = Date.now() + 15000;
  while ((await server.status()).stats.events_total < 1) {
    if (Date.now() > deadline) throw new Error('no event recorded after connecting');
    await h.sleep(50);
  }
}

// The tones of the alarm call (two falling tones, twice) among those
// started; the checks' reminder beeps at 880 Hz.
async function alarmTones(page) {
  return page.evaluate(() => window.__tones.filter((f) => f === 1046 || f === 784).length);
}

const activeRows = (page) => page.locator('#alarms-banner .alarms-item');

async function waitForRows(page, n) {
  await page.waitForFunction((count) => document.querySelectorAll('#alarms-banner .alarms-item').length === count,
    n, { timeout: 30000 });
}

// A failed test weight puts the line on hold: the "Check failed" alarm.
function failCheck(server) {
  return server.post('/api/checks', { who: 'QA', test_weight_g: 500, shown_weight_g: 510, tolerance_g: 0.5 });
}

// Nothing on the page is wider than the window, and the banner comes
// before the device's status.
async function assertFits(page, view) {
  const [scrollWidth, innerWidth] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  assert.ok(scrollWidth <= innerWidth, `${view}: page is ${scrollWidth}px wide in a ${innerWidth}px window`);
  const banner = await page.locator('#alarms-banner').boundingBox();
  const status = await page.locator('#status-row').boundingBox();
  assert.ok(banner && status && banner.y + banner.height <= status.y, `${view}: the banner is not above the status`);
}

test('desktop: sound armed by a touch, a call per new alarm and each minute until acknowledged', async () => {
  const sim = await h.startLomasim('cw3');
  const server = await h.startLinetally();
  try {
    await server.post('/api/device', { ip: '127.0.0.1', device_type: 'cw3', port: sim.port });
    await firstPoll(server);
    const { context, page, watch } = await h.openPage(browser, server.origin, { width: 1280, height: 900 });
    await page.addInitScript(fakeAudio);
    await page.clock.install({ time: new Date() });
    await h.gotoDashboard(page, server.origin);
    await page.locator('#alarms-card').waitFor({ state: 'visible' });
    assert.equal(await page.locator('.alarms-summary').textContent(), 'No active alarm.');
    assert.ok(await page.locator('#alarms-banner').isHidden(), 'a banner without an alarm');

    // A check overdue at once (its figure set to 0 from another dashboard):
    // the banner shows it, but the page may not sound before it is touched.
    await server.post('/api/alarms/rules', { by: 'Lead', rules: { check_overdue: { enabled: true, figure: 0 } } });
    await waitForRows(page, 1);
    const first = activeRows(page).first();
    assert.equal(await first.locator('.alarms-label').textContent(), 'Check overdue');
    assert.match(await first.locator('.alarms-since').textContent(), /^since \d\d:\d\d:\d\d$/);
    assert.match(await first.locator('.alarms-seen').textContent(), /^check due at \d\d:\d\d is overdue$/);
    assert.equal(await page.getAttribute('#alarms-banner', 'data-sound'), 'off');
    assert.equal(await page.locator('.alarms-sound-state').textContent(), 'Sound is off until you touch this page');
    assert.equal(await page.evaluate(() => window.__audioContexts), 0, 'audio made before the page was touched');
    assert.match(await page.getAttribute('#alarms-banner', 'class'), /\bwaiting\b/);
    assert.equal(await page.locator('.alarms-summary').textContent(), '1 active alarm, shown at the top.');
    await assertFits(page, '1280');
    await page.screenshot({ path: h.artifactPath('alarms-banner-silent-1280.png') });

    // "Turn on alarm sound": the call sounds at once, and the button goes.
    await page.locator('.alarms-sound').click();
    assert.equal(await page.getAttribute('#alarms-banner', 'data-sound'), 'on');
    assert.ok(await page.locator('.alarms-sound').isHidden());
    assert.equal(await page.locator('.alarms-sound-state').textContent(), 'Sound on');
    assert.equal(await alarmTones(page), 4, 'the call is two falling tones, twice');

    // Acknowledge without a name: the banner asks for it, nothing is sent.
    const overdue = activeRows(page).filter({ hasText: 'Check overdue' });
    await overdue.locator('.alarms-ack-button').click();
    assert.equal(await page.locator('.alarms-banner-msg').textContent(), 'Type your name, then press Acknowledge');
    assert.ok(await page.locator('#alarms-banner .alarms-who').isVisible());
    assert.equal((await server.getJSON('/api/alarms')).active.filter((a) => a.acknowledged_at).length, 0);
    await page.locator('#alarms-banner .alarms-who').fill('Ann');
    await overdue.locator('.alarms-ack-button').click();
    await overdue.locator('.alarms-ack').waitFor();
    assert.match(await overdue.locator('.alarms-ack').textContent(), /^Acknowledged by Ann at \d\d:\d\d:\d\d$/);
    assert.equal(await page.locator('.alarms-banner-msg').textContent(), '');
    assert.doesNotMatch(await page.getAttribute('#alarms-banner', 'class'), /\bwaiting\b/);
    assert.ok(await page.locator('#alarms-banner .alarms-who').isHidden(), 'the name field stays after all are acknowledged');
    // Acknowledged: no call a minute later.
    await page.clock.fastForward(61000);
    assert.equal(await alarmTones(page), 4, 'a call for an acknowledged alarm');

    // A second alarm calls at once, and again after a minute unacknowledged.
    // (Recording the check also ends the overdue alarm a little later.)
    await failCheck(server);
    const failed = activeRows(page).filter({ hasText: 'Check failed' });
    await failed.waitFor({ timeout: 30000 });
    await page.waitForFunction(() => window.__tones.filter((f) => f === 1046).length >= 4);
    assert.equal(await alarmTones(page), 8);
    assert.match(await page.getAttribute('#alarms-banner', 'class'), /\bwaiting\b/);
    await page.clock.fastForward(61000);
    assert.equal(await alarmTones(page), 12, 'no call a minute later with an alarm unacknowledged');

    // The name is remembered: one press acknowledges.
    assert.ok(await page.locator('#alarms-banner .alarms-who').isHidden(), 'asked again for a name it knows');
    await failed.locator('.alarms-ack-button').click();
    await failed.locator('.alarms-ack').waitFor();
    assert.match(await failed.locator('.alarms-ack').textContent(), /^Acknowledged by Ann at /);
    const listed = await server.getJSON('/api/alarms');
    assert.ok(listed.active.length >= 1 && listed.active.every((a) => a.acknowledged_by === 'Ann'),
      JSON.stringify(listed.active));

    // All acknowledged: silence from now on, the banner stays while active.
    const calls = await alarmTones(page);
    await page.clock.fastForward(180000);
    assert.equal(await alarmTones(page), calls);
    assert.ok(await page.locator('#alarms-banner').isVisible());
    assert.doesNotMatch(await page.getAttribute('#alarms-banner', 'class'), /\bwaiting\b/);
    await page.screenshot({ path: h.artifactPath('alarms-banner-acknowledged-1280.png') });

    // The rules panel at desktop width.
    await page.locator('.alarms-rules summary').click();
    await page.locator('.alarms-rule').first().waitFor();
    assert.equal(await page.locator('.alarms-rule').count(), 9);
    assert.equal(await page.locator('.alarms-rules-foot .alarms-who').inputValue(), 'Ann', 'the name is not shared');
    await page.locator('#alarms-card').scrollIntoViewIfNeeded();
    await page.screenshot({ path: h.artifactPath('alarms-rules-1280.png'), fullPage: true });
    h.assertCleanPage(assert, watch);
    await context.close();
  } finally {
    await server.stop();
    await sim.stop();
  }
});

test('phone: the banner, acknowledgement and the rules panel at 375 px', async () => {
  const sim = await h.startLomasim('cw3');
  const server = await h.startLinetally();
  try {
    await server.post('/api/device', { ip: '127.0.0.1', device_type: 'cw3', port: sim.port });
    await firstPoll(server);
    const { context, page, watch } = await h.openPage(browser, server.origin, { width: 375, height: 800 });
    await page.addInitScript(fakeAudio);
    await h.gotoDashboard(page, server.origin);
    await page.locator('#alarms-card').waitFor({ state: 'visible' });

    // The rules panel: a figure out of its range is refused with the
    // reason, a good one is saved with the name and listed as a change.
    await page.locator('.alarms-rules summary').click();
    const t1t2 = page.locator('.alarms-figure[data-rule="t1t2_over"]');
    await t1t2.waitFor();
    const overdue = page.locator('.alarms-figure[data-rule="check_overdue"]');
    await page.locator('.alarms-rules-foot .btn').click();
    assert.equal(await page.locator('.alarms-rules-form .msg').textContent(), 'Type your name: changes are recorded with it');
    await page.locator('.alarms-rules-foot .alarms-who').fill('Bo');
    await t1t2.fill('150');
    await page.locator('.alarms-rules-foot .btn').click();
    await page.waitForFunction(() => document.querySelector('.alarms-rules-form .msg').textContent.startsWith('Not saved'));
    assert.equal(await page.locator('.alarms-rules-form .msg').textContent(),
      'Not saved: T1T2 % over limit must be between 0 and 100%');
    assert.equal((await server.getJSON('/api/alarms/rules')).settings, 'defaults');
    await t1t2.fill('3');
    await overdue.fill('0');
    await page.locator('.alarms-rules-foot .btn').click();
    await page.waitForFunction(() => document.querySelector('.alarms-rules-form .msg').textContent === 'Rules saved');
    const rules = await server.getJSON('/api/alarms/rules');
    assert.equal(rules.rules.find((r) => r.rule === 't1t2_over').figure, 3);
    assert.equal(rules.changes[0].by, 'Bo');
    assert.match(await page.locator('.alarms-changes li').first().textContent(),
      /^\d\d:\d\d:\d\d · Bo · T1T2 % over limit: on, 3%; Check overdue: on, 0 min$/);
    const [scrollWidth, innerWidth] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
    assert.ok(scrollWidth <= innerWidth, `rules panel: page is ${scrollWidth}px wide in a ${innerWidth}px window`);
    // Every control of the panel can be hit with a finger.
    for (const box of await page.locator('.alarms-rules input, .alarms-rules-foot .btn').evaluateAll(
      (nodes) => nodes.map((n) => { const r = n.getBoundingClientRect(); return { h: r.height, w: r.width, what: n.outerHTML.slice(0, 80) }; }))) {
      assert.ok(box.h >= 24 && box.w >= 24, `too small for a finger: ${JSON.stringify(box)}`);
    }
    await page.locator('#alarms-card').screenshot({ path: h.artifactPath('alarms-rules-375.png') });

    // The saved overdue figure raises the alarm: the banner at the top, a
    // touch target for the acknowledgement, the name remembered.
    await waitForRows(page, 1);
    await page.evaluate(() => window.scrollTo(0, 0));
    await assertFits(page, '375');
    const ack = page.locator('#alarms-banner .alarms-ack-button');
    const box = await ack.boundingBox();
    assert.ok(box.height >= 44 && box.width >= 200, `acknowledge button ${box.width}x${box.height} at 375 px`);
    assert.ok(await page.locator('#alarms-banner .alarms-who').isHidden(), 'asked again for a name it knows');
    const label = await page.locator('#alarms-banner .alarms-label').evaluate((n) => parseFloat(getComputedStyle(n).fontSize));
    assert.ok(label >= 22, `alarm label ${label}px: not readable from across the room`);
    await page.screenshot({ path: h.artifactPath('alarms-banner-375.png') });
    // The list is read again at every status while an alarm is active; an
    // unchanged list keeps its buttons, so a press in progress is not lost.
    await ack.evaluate((node) => { node.dataset.pressed = 'yes'; });
    const reads = () => watch.requests.filter((r) => r.url.endsWith('/api/alarms')).length;
    const before = reads();
    const deadline = Date.now() + 20000;
    while (reads() < before + 2 && Date.now() < deadline) await h.sleep(100);
    assert.ok(reads() >= before + 2, 'the alarms were not read again');
    assert.equal(await ack.getAttribute('data-pressed'), 'yes', 'the Acknowledge button was replaced by an unchanged list');

    // A phone that opens the page now and was never touched: the alarm is
    // shown, the name field and the sound button fit beside it.
    {
      const fresh = await h.openPage(browser, server.origin, { width: 375, height: 800 });
      await fresh.page.addInitScript(fakeAudio);
      await h.gotoDashboard(fresh.page, server.origin);
      await waitForRows(fresh.page, 1);
      await assertFits(fresh.page, '375, untouched');
      assert.equal(await fresh.page.getAttribute('#alarms-banner', 'data-sound'), 'off');
      for (const what of ['.alarms-who', '.alarms-sound', '.alarms-ack-button']) {
        const b = await fresh.page.locator('#alarms-banner ' + what).boundingBox();
        assert.ok(b && b.height >= 44 && b.x >= 0 && b.x + b.width <= 375, `${what} at 375 px: ${JSON.stringify(b)}`);
      }
      await fresh.page.screenshot({ path: h.artifactPath('alarms-banner-silent-375.png') });
      h.assertCleanPage(assert, fresh.watch);
      await fresh.context.close();
    }

    await ack.click();
    await page.locator('#alarms-banner .alarms-ack').waitFor();
    assert.match(await page.locator('#alarms-banner .alarms-ack').textContent(), /^Acknowledged by Bo at /);
    await page.screenshot({ path: h.artifactPath('alarms-banner-acknowledged-375.png') });

    // The session report lists the alarm with its figure and who saw it.
    await page.locator('#live-report').click();
    const report = page.locator('#report-body');
    await report.getByText('Alarms', { exact: true }).waitFor();
    const row = report.locator('.alarms-report-table tbody tr').first();
    const cells = await row.locator('td').allTextContents();
    assert.equal(cells[0], 'Check overdue');
    assert.equal(cells[1], '0 min');
    assert.match(cells[4], /^Bo, /);
    assert.equal(cells[5], 'still active');
    // The alarms' table fits the phone (other parts of the report are
    // theirs to judge).
    const right = await report.locator('.alarms-report-table').evaluate((n) => {
      let widest = n.getBoundingClientRect().right;
      n.querySelectorAll('*').forEach((c) => { widest = Math.max(widest, c.getBoundingClientRect().right); });
      return widest;
    });
    assert.ok(right <= 375, `the alarms' table reaches ${right}px in a 375px window`);
    await report.locator('.alarms-report-table').screenshot({ path: h.artifactPath('alarms-report-375.png') });
    h.assertCleanPage(assert, watch);
    await context.close();
  } finally {
    await server.stop();
    await sim.stop();
  }
});
