// Phone access: the QR card of the setup row, the bottom sheet of the live
// view, and their failure messages. The QR images are decoded with zbarimg,
// both as the server sends them and as the page shows them.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as h from '../lib/harness.mjs';

let browser;
let server;
let tmp;

before(async () => {
  browser = await h.launchBrowser();
  server = await h.startLinetally();
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'linetally-qr-'));
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

function decodeQR(png, name) {
  const file = path.join(tmp, name);
  fs.writeFileSync(file, png);
  return execFileSync('zbarimg', ['--raw', '-q', file], { encoding: 'utf8' }).trim();
}

function enableRequests(watch) {
  return watch.requests.filter((r) => r.method === 'POST' && r.url === `${server.origin}/api/network/enable`).length;
}

test('phone panel failures leave "Try Again"', async () => {
  const { page, watch, context } = await h.openPage(browser, server.origin);
  try {
    let reply;
    await page.route(h.apiPath('/api/network/enable'), (route) => (reply === 'abort' ? route.abort() : route.fulfill(reply)));
    await h.gotoDashboard(page, server.origin);
    const cases = [
      [{ status: 503, contentType: 'application/json', body: '{"error":"No network address found. Are you connected to a network?"}\n' },
        'No network address found. Are you connected to a network?'],
      [{ status: 200, contentType: 'application/json', body: '{"status":"enabled"}' }, 'Could not enable phone access.'],
      [{ status: 502, contentType: 'text/html', body: '<h1>Bad gateway</h1>' }, 'Could not enable phone access.'],
      ['abort', 'Could not enable.'],
    ];
    for (const [answer, message] of cases) {
      reply = answer;
      await page.click('#enable-phone');
      await page.waitForFunction((want) => document.getElementById('phone-message').textContent === want, message, { timeout: 5000 });
      assert.equal(await page.textContent('#enable-phone'), 'Try Again');
      assert.equal(await page.isEnabled('#enable-phone'), true);
      assert.equal(await page.$eval('#phone-message', (el) => getComputedStyle(el).color), 'rgb(211, 47, 47)');
    }
    h.assertCleanPage(assert, watch);
  } finally {
    await context.close();
  }
});

test('phone panel: "Enable Phone Access" shows a QR card that decodes to the phone URL', async (t) => {
  const { page, watch, context } = await h.openPage(browser, server.origin);
  try {
    await h.gotoDashboard(page, server.origin);
    const [answer] = await Promise.all([
      page.waitForResponse((res) => res.url() === `${server.origin}/api/network/enable`),
      page.getByRole('button', { name: 'Enable Phone Access' }).click(),
    ]);
    if (answer.status() === 503) {
      // A machine without a usable network address.
      await page.waitForFunction(() => document.getElementById('enable-phone').textContent === 'Try Again');
      assert.equal(await page.textContent('#phone-message'), 'No network address found. Are you connected to a network?');
      t.skip('no network address on this machine: the QR code cannot be checked');
      return;
    }
    assert.equal(answer.status(), 200);
    const url = (await answer.json()).network_url;
    assert.match(url, new RegExp(`^http://\\d+\\.\\d+\\.\\d+\\.\\d+:${server.port}$`));

    const image = page.getByRole('img', { name: 'QR code for phone access' });
    await image.waitFor({ state: 'visible' });
    assert.equal(await page.isVisible('#phone-enable'), false);
    assert.equal(await page.textContent('#qr-url'), url);
    assert.equal(await image.getAttribute('src'), `/api/qr.png?url=${encodeURIComponent(url)}`);
    assert.deepEqual(await image.evaluate((img) => [img.width, img.height, img.complete && img.naturalWidth > 0]), [130, 130, true]);

    const served = await page.request.get(`${server.origin}/api/qr.png`);
    assert.equal(served.headers()['content-type'], 'image/png');
    assert.equal(decodeQR(await served.body(), 'served.png'), url);
    assert.equal(decodeQR(await image.screenshot(), 'shown.png'), url);

    // The status now carries the URL, so a fresh page shows the card at once.
    const second = await h.openPage(browser, server.origin);
    await h.gotoDashboard(second.page, server.origin);
    await second.page.getByRole('img', { name: 'QR code for phone access' }).waitFor({ state: 'visible' });
    assert.equal(await second.page.textContent('#qr-url'), url);
    assert.equal(enableRequests(second.watch), 0);
    h.assertCleanPage(assert, second.watch);
    await second.context.close();
    h.assertCleanPage(assert, watch);
  } finally {
    await context.close();
  }
});

test('bottom sheet: asks for the URL once, then shows it again without a request', async (t) => {
  const sim = await h.startLomasim('cw3');
  const { page, watch, context } = await h.openPage(browser, server.origin);
  try {
    await h.gotoDashboard(page, server.origin);
    await h.connectThroughForm(page, 'cw3', sim.port);
    const phoneButton = page.getByRole('button', { name: 'Phone access' });
    assert.equal(await phoneButton.getAttribute('title'), 'Access from your phone');

    // The first opening fails twice (no network, then no answer) and the
    // sheet asks again each time; the third opening obtains the URL.
    let reply = { status: 503, contentType: 'application/json', body: '{"error":"No network address found. Are you connected to a network?"}' };
    await page.route(h.apiPath('/api/network/enable'), (route) => (reply === 'real' ? route.fallback() : reply === 'abort' ? route.abort() : route.fulfill(reply)));
    const sheetText = () => page.textContent('#sheet-qr');
    const close = async () => {
      await page.mouse.click(5, 5); // the backdrop, above the sheet
      await page.locator('#sheet-backdrop').waitFor({ state: 'hidden', timeout: 2000 });
    };

    await phoneButton.click();
    await page.locator('#sheet-backdrop').waitFor({ state: 'visible' });
    await page.waitForFunction(() => document.getElementById('sheet').classList.contains('open'));
    await page.waitForFunction(() => document.getElementById('sheet-qr').textContent === 'No network found');
    assert.equal(await page.$eval('#sheet-qr', (el) => getComputedStyle(el).color), 'rgb(211, 47, 47)');
    await close();

    reply = 'abort';
    await phoneButton.click();
    await page.waitForFunction(() => document.getElementById('sheet-qr').textContent === 'Network error');
    await close();
    assert.equal(enableRequests(watch), 2);

    reply = 'real';
    await phoneButton.click();
    const image = page.getByRole('img', { name: 'QR code', exact: true });
    await page.waitForFunction(() => document.querySelector('#sheet-qr img') || document.getElementById('sheet-qr').textContent === 'No network found');
    if (await page.textContent('#sheet-qr') === 'No network found') {
      t.skip('no network address on this machine: the QR code cannot be checked');
      return;
    }
    await image.waitFor({ state: 'visible' });
    const url = await page.textContent('#sheet-url');
    assert.match(url, new RegExp(`^http://[\\d.]+:${server.port}$`));
    assert.deepEqual(await image.evaluate((img) => [img.width, img.height, img.getAttribute('src')]), [160, 160, `/api/qr.png?url=${encodeURIComponent(url)}`]);
    assert.equal(decodeQR(await image.screenshot(), 'sheet.png'), url);
    assert.equal(enableRequests(watch), 3);
    await close();
    assert.equal(await page.isVisible('#sheet'), false);

    // A second opening after a success sends nothing.
    await phoneButton.click();
    await page.waitForFunction(() => document.getElementById('sheet').classList.contains('open'));
    await image.waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#sheet-url'), url);
    await page.waitForTimeout(300);
    assert.equal(enableRequests(watch), 3);
    assert.notEqual(await sheetText(), 'Loading...');
    await close();
    h.assertCleanPage(assert, watch);
  } finally {
    await context.close();
    await sim.stop();
  }
});
