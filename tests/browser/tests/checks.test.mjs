// The QA checks on the page: the reminder going amber then red with its
// sound (armed by the first click, on a fake clock), a three-piece metal
// detector check recorded on a phone-size page (its steps and seconds
// printed), a failed check's hold banner with the pack count, a correction
// that lifts it, a checkweigher's test weight and its own check routine at
// desktop width, and the checks in the printed report. Screenshots in
// test-artifacts/browser/.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from '../lib/harness.mjs';

let browser;

before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser?.close(); });

async function firstPoll(server) {
  const deadline = Date.now() + 15000;
  while ((await server.status()).stats.events_total < 1) {
    if (Date.now() > deadline) throw new Error('no event recorded after connecting');
    await h.sleep(50);
  }
}

async function setPiece(page, piece, size, choice) {
  const row = page.locator(`.checks-piece[data-piece="${piece}"]`);
  await row.locator('input[type=number]').fill(String(size));
  await row.locator(`input[type=radio][value="${choice}"]`).check();
}

test('metal detector checks on a phone: reminder, three pieces, hold, correction', async () => {
  const sim = await h.startLomasim('iq4');
  const server = await h.startLinetally();
  try {
    await server.post('/api/device', { ip: '127.0.0.1', device_type: 'iq4', port: sim.port });
    await firstPoll(server);
    const { context, page, watch } = await h.openPage(browser, server.origin, { width: 375, height: 800 });
    await page.clock.install({ time: new Date() });
    await h.gotoDashboard(page, server.origin);
    const card = page.locator('#checks-card');
    await card.waitFor({ state: 'visible' });

    // A check is due at the session's start: amber at once.
    const banner = page.locator('#checks-overdue');
    await banner.waitFor({ state: 'visible' });
    assert.match(await page.locator('#checks-due').textContent(), /^Next check due \d\d:\d\d$/);
    assert.match(await banner.getAttribute('class'), /amber/);
    await page.screenshot({ path: h.artifactPath('checks-amber-375.png'), fullPage: true });

    // The first click anywhere arms the sound; then it sounds once a minute.
    await page.mouse.click(2, 2);
    await page.clock.fastForward(61000);
    const beeps = async () => Number(await card.getAttribute('data-beeps') || 0);
    assert.ok(await beeps() >= 1, 'no sound after the first click');
    const before = await beeps();
    await page.clock.fastForward(60000);
    assert.equal(await beeps(), before + 1);

    // Red a quarter hour after the due time.
    await page.clock.fastForward('15:00');
    assert.match(await banner.getAttribute('class'), /red/);
    await page.screenshot({ path: h.artifactPath('checks-red-375.png'), fullPage: true });
    // Acknowledged: the sound stops, the banner stays.
    await page.locator('#checks-ack').click();
    const silenced = await beeps();
    await page.clock.fastForward(180000);
    assert.equal(await beeps(), silenced);
    assert.ok(await banner.isVisible());

    // A three-piece check, timed as a technician would enter it.
    const started = Date.now();
    await page.locator('#checks-open').click();                 // 1
    await page.locator('#checks-who').fill('AB');               // 2
    await setPiece(page, 'ferrous', 2.0, 'yes');                // 3, 4
    await setPiece(page, 'non_ferrous', 2.5, 'yes');            // 5, 6
    await setPiece(page, 'stainless', 3.5, 'yes');              // 7, 8
    await page.locator('#checks-form button[type=submit]').click();  // 9
    await page.locator('.checks-item').first().waitFor();
    const seconds = (Date.now() - started) / 1000;
    console.log(`three-piece IQ4 check at 375 px: 9 steps, ${seconds.toFixed(2)} s scripted`);
    await banner.waitFor({ state: 'hidden' });
    assert.match(await page.locator('.checks-item').first().textContent(), /AB · passed/);

    // A failed check: hold at once, counted by the device.
    await page.locator('#checks-open').click();
    assert.equal(await page.locator('#checks-who').inputValue(), 'AB', 'the name is remembered');
    assert.equal(await page.locator('.checks-piece[data-piece="stainless"] input[type=number]').inputValue(), '3.5');
    await setPiece(page, 'ferrous', 2.0, 'yes');
    await setPiece(page, 'non_ferrous', 2.5, 'yes');
    await setPiece(page, 'stainless', 3.5, 'no');
    await page.locator('#checks-form button[type=submit]').click();
    const hold = page.locator('#checks-hold');
    await hold.waitFor({ state: 'visible' });
    assert.match(await hold.textContent(),
      /^Hold product since the last passed check at \d\d:\d\d \(\d+ packs? by the device's count\)$/);
    await page.screenshot({ path: h.artifactPath('checks-hold-375.png'), fullPage: true });

    // Corrected: the hold is lifted, both records stay.
    await page.locator('.checks-item.fail button').click();
    assert.equal(await page.locator('#checks-form-title').textContent(), 'Correct check 2');
    await page.locator('#checks-form button[type=submit]').click();
    await page.waitForFunction(() => document.getElementById('checks-message').textContent.startsWith('Not recorded'));
    assert.match(await page.locator('#checks-message').textContent(), /^Not recorded: a correction needs a reason/);
    await page.locator('#checks-reason').fill('stainless piece was seen; wrong box ticked');
    await setPiece(page, 'stainless', 3.5, 'yes');
    await page.locator('#checks-form button[type=submit]').click();
    await hold.waitFor({ state: 'hidden' });
    assert.equal(await page.locator('.checks-item').count(), 3);
    assert.match(await page.locator('.checks-item').first().textContent(), /corrects check 2: stainless piece was seen/);

    // A clear refusal stays on show and nothing is recorded.
    await page.locator('#checks-open').click();
    await page.locator('#checks-who').fill('');
    await page.locator('#checks-form button[type=submit]').click();
    await page.waitForFunction(() => document.getElementById('checks-message').textContent.startsWith('Not recorded'));
    assert.equal(await page.locator('#checks-message').textContent(), 'Not recorded: name is required');
    assert.equal(await page.locator('.checks-item').count(), 3);
    h.assertCleanPage(assert, watch);
    await context.close();
  } finally {
    await server.stop();
    await sim.stop();
  }
});

test('checkweigher test weight and check routine at desktop width, and the checks in the report', async () => {
  const sim = await h.startLomasim('cw3');
  const server = await h.startLinetally();
  try {
    await server.post('/api/device', { ip: '127.0.0.1', device_type: 'cw3', port: sim.port });
    await firstPoll(server);
    const { context, page, watch } = await h.openPage(browser, server.origin, { width: 1280 });
    await h.gotoDashboard(page, server.origin);
    await page.locator('#checks-card').waitFor({ state: 'visible' });
    await page.locator('#checks-open').click();
    await page.locator('#checks-form').waitFor();  // fetched when first opened
    assert.ok(await page.locator('#checks-weight').isVisible());
    await page.locator('#checks-test-weight').fill('500');
    await page.locator('#checks-shown-weight').fill('500.1');
    await page.locator('#checks-tolerance').fill('0.5');
    await page.locator('#checks-who').fill('CD');
    await page.locator('#checks-form button[type=submit]').click();
    const item = page.locator('.checks-item').first();
    await item.waitFor();
    assert.match(await item.textContent(), /test weight 500 g, shown 500\.1 g \(tolerance 0\.5 g\)/);
    assert.match(await item.textContent(), /device mean weight [0-9.]+ g, nominal [0-9.]+ g at \d\d:\d\d:\d\d/);
    await page.screenshot({ path: h.artifactPath('checks-cw3-1280.png'), fullPage: true });

    // The checkweigher's own check routine, failed: the hold shows at once.
    await page.locator('#checks-open').click();
    assert.equal(await page.locator('#checks-who').inputValue(), 'CD', 'the name is remembered');
    await page.selectOption('#checks-cw3-mode', 'routine');
    assert.equal(await page.isVisible('#checks-test-weight'), false);
    await page.selectOption('#checks-routine', 'fail');
    await page.locator('#checks-form button[type=submit]').click();
    const hold = page.locator('#checks-hold');
    await hold.waitFor({ state: 'visible' });
    assert.match(await hold.textContent(),
      /^Hold product since the last passed check at \d\d:\d\d \(\d+ packs? by the device's count\)$/);
    assert.match(await page.locator('.checks-item').first().textContent(), /CD · FAILED.*check routine fail/);
    await page.screenshot({ path: h.artifactPath('checks-cw3-routine-1280.png'), fullPage: true });

    await page.locator('#live-report').click();
    const report = page.locator('#report-body');
    await report.getByText('QA checks').waitFor();
    assert.match(await report.textContent(), /Record: chain intact, 2 records/);
    assert.match(await report.textContent(), /Reviewed by/);
    await page.screenshot({ path: h.artifactPath('checks-report-1280.png'), fullPage: true });
    h.assertCleanPage(assert, watch);
    await context.close();
  } finally {
    await server.stop();
    await sim.stop();
  }
});
