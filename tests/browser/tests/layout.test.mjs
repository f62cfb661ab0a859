// Layout on a phone (375 px) and a desktop (1280 px): every view is
// screenshotted into test-artifacts/browser/, the phone width never scrolls
// sideways, the narrow-screen rules apply, and nothing is written to the
// browser console.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from '../lib/harness.mjs';

const WIDTHS = [375, 1280];

let browser;
let sim;
let server;

before(async () => {
  browser = await h.launchBrowser();
  sim = await h.startLomasim('iq4');
  server = await h.startLinetally();
  // One closed session for "Past Devices", then a connected device.
  const device = { ip: '127.0.0.1', device_type: 'iq4', port: sim.port };
  await server.post('/api/device', device);
  await firstPoll();
  await server.post('/api/device/disconnect');
  await server.post('/api/device', device);
  await firstPoll();
});

// The collector polls at once on connect; waits until that poll is recorded.
async function firstPoll() {
  const deadline = Date.now() + 15000;
  while ((await server.status()).stats.events_total < 1) {
    if (Date.now() > deadline) throw new Error('no event recorded after connecting');
    await h.sleep(50);
  }
}

after(async () => {
  await browser?.close();
  await server?.stop();
  await sim?.stop();
});

// Rectangles of several elements measured at the same moment, so that a
// smooth scroll in progress cannot skew their relative positions.
function boxes(page, ...selectors) {
  return page.evaluate((sels) => sels.map((sel) => {
    const r = document.querySelector(sel).getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  }), selectors);
}

async function assertNoSidewaysScroll(page, view) {
  const [scrollWidth, innerWidth] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  assert.ok(scrollWidth <= innerWidth, `${view}: page is ${scrollWidth}px wide in a ${innerWidth}px window`);
}

async function shoot(page, name, width, fullPage = true) {
  await page.screenshot({ path: h.artifactPath(`${name}-${width}.png`), fullPage });
  await assertNoSidewaysScroll(page, `${name} at ${width}px`);
}

function colWidths(page) {
  return page.locator('.raw-table thead th').evaluateAll((ths) => ths.slice(0, 2).map((th) => Math.round(th.getBoundingClientRect().width)));
}

test('live view, confirm card, past view and bottom sheet at 375 and 1280 px', async () => {
  for (const width of WIDTHS) {
    const narrow = width < 480;
    const { page, watch, context } = await h.openPage(browser, server.origin, { width, height: 800 });
    try {
      await h.gotoDashboard(page, server.origin);
      await page.locator('#value-body tr').first().waitFor({ timeout: 15000 });

      const [header, disconnect] = await boxes(page, '.topbar', '#disconnect-button');
      assert.equal(Math.round(header.y), 20);
      assert.equal(Math.round(header.height), 56);
      assert.equal(Math.round(header.width), Math.min(width - 32, 900));
      if (narrow) {
        assert.deepEqual([Math.round(disconnect.width), Math.round(disconnect.height)], [36, 36]);
        assert.equal(await page.isVisible('#disconnect-button .label'), false);
      } else {
        assert.equal(await page.isVisible('#disconnect-button .label'), true);
      }
      await shoot(page, 'live', width);

      await page.check('#raw-toggle');
      assert.deepEqual(await colWidths(page), width < 600 ? [76, 110] : [90, 140]);
      await shoot(page, 'raw', width);

      await page.click('#disconnect-button');
      await page.locator('#confirm-card').waitFor({ state: 'visible' });
      const [cancel, yes, card] = await boxes(page, '#confirm-cancel', '#confirm-yes', '#confirm-card');
      if (narrow) {
        assert.equal(Math.round(cancel.width), Math.round(yes.width));
        assert.ok(yes.y >= cancel.y + cancel.height, 'confirm buttons stack');
        assert.ok(yes.width > card.width * 0.8, 'confirm buttons take the full width');
      } else {
        assert.equal(Math.round(cancel.y), Math.round(yes.y), 'confirm buttons side by side');
      }
      await shoot(page, 'confirm', width);
      await page.click('#confirm-cancel');

      await page.getByRole('button', { name: 'View data' }).click();
      await page.locator('#past-banner').waitFor({ state: 'visible' });
      await page.locator('#raw-body tr').first().waitFor({ state: 'attached' });
      const [text, actions] = await boxes(page, '.past-banner-text', '.past-actions');
      if (narrow) assert.ok(actions.y >= text.y + text.height - 1, 'banner buttons under its text');
      else assert.ok(actions.x >= text.x + text.width, 'banner buttons beside its text');
      await shoot(page, 'past', width);
      await page.getByRole('button', { name: '← Back' }).click();
      await page.locator('#status-row').waitFor({ state: 'visible' });

      await page.getByRole('button', { name: 'Phone access' }).click();
      await page.waitForFunction(() => document.getElementById('sheet').classList.contains('open'));
      await page.waitForFunction(() => document.querySelector('#sheet-qr img')?.complete || document.getElementById('sheet-qr').textContent === 'No network found');
      await page.waitForTimeout(350); // the slide-up transition
      const [sheet] = await boxes(page, '#sheet');
      assert.ok(sheet.y + sheet.height <= 800 + 1 && sheet.y >= 0, 'sheet sits inside the window');
      await shoot(page, 'sheet', width, false); // fixed layers: the window only

      assert.deepEqual(watch.consoleErrors, [], 'browser console errors');
      h.assertCleanPage(assert, watch);
    } finally {
      await context.close();
    }
  }
});

test('setup view with past devices at 375 and 1280 px', async () => {
  await server.post('/api/device/disconnect');
  for (const width of WIDTHS) {
    const { page, watch, context } = await h.openPage(browser, server.origin, { width, height: 800 });
    try {
      await h.gotoDashboard(page, server.origin);
      await page.locator('.history-card').first().waitFor();
      assert.equal(await page.locator('.history-card').count(), 2);
      await page.selectOption('#device-type', 'cw3');
      await page.click('#advanced-toggle');

      const [card, panel, text, actions] = await boxes(page, '.connect-card', '#phone-panel', '.history-text', '.history-actions');
      if (width >= 768) {
        assert.equal(Math.round(panel.width), 240);
        assert.equal(Math.round(panel.y), Math.round(card.y), 'connect card and phone panel side by side');
      } else {
        assert.ok(panel.y >= card.y + card.height, 'phone panel under the connect card');
      }
      if (width < 600) assert.ok(actions.y >= text.y + text.height - 1, 'history buttons under the text');
      else assert.equal(Math.round(actions.y + actions.height / 2), Math.round(text.y + text.height / 2), 'history buttons beside the text');
      await page.waitForTimeout(250); // chevron transition
      const chevron = await page.$eval('.chevron', (el) => getComputedStyle(el).transform);
      assert.match(chevron, /^matrix\(-1, /, 'open chevron is turned by 180 degrees');
      await shoot(page, 'setup', width);

      assert.deepEqual(watch.consoleErrors, [], 'browser console errors');
      h.assertCleanPage(assert, watch);
    } finally {
      await context.close();
    }
  }
});

// The folder the program keeps its data in is named at the foot of the page
// (for the Windows service it is not in anybody's profile), whole and
// without making a phone scroll sideways.
test('the foot of the page names the state directory at 375 and 1280 px', async () => {
  for (const width of WIDTHS) {
    const { page, watch, context } = await h.openPage(browser, server.origin, { width, height: 800 });
    try {
      await h.gotoDashboard(page, server.origin);
      const foot = page.locator('#state-dir-line');
      await foot.waitFor({ state: 'visible', timeout: 10000 });
      assert.equal(await foot.textContent(), `Data kept in ${server.stateDir}`);
      await foot.scrollIntoViewIfNeeded();
      const [box] = await boxes(page, '#state-dir-line');
      assert.ok(box.x >= 0 && box.x + box.width <= width, `foot spans ${box.x}..${box.x + box.width} in ${width}px`);
      await shoot(page, 'state-dir-foot', width, false);
      h.assertCleanPage(assert, watch);
    } finally {
      await context.close();
    }
  }
});
