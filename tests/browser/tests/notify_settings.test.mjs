// The notification settings panel of the alarms card, against the real
// program on its loopback address: a damaged settings file is named and
// nothing else stops; a refused change shows the program's reason; a saved
// change keeps its secrets out of the page (only whether one is set) and
// in their own files; at 1280 px and at 375 px nothing is wider than the
// window. Screenshots in test-artifacts/browser/.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as h from '../lib/harness.mjs';

let browser;

before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser?.close(); });

for (const width of [1280, 375]) {
  test(`${width} px: damaged file named, a refusal explained, secrets never shown`, async () => {
    const sim = await h.startLomasim('cw3');
    const server = await h.startLinetally({
      prepare: (dir) => {
        fs.mkdirSync(dir, { recursive: true });
        fs.writeFileSync(path.join(dir, 'notifications.json'), '{"smtp_host":');
      },
    });
    try {
      await server.post('/api/device', { ip: '127.0.0.1', device_type: 'cw3', port: sim.port });
      const { context, page, watch } = await h.openPage(browser, server.origin, { width, height: 900 });
      await h.gotoDashboard(page, server.origin);
      await page.locator('#alarms-card').waitFor({ state: 'visible', timeout: 20000 });
      // The page's own line of trouble names the damaged file too.
      await page.locator('#alarms-card .msg.error', { hasText: 'notifications.json' }).first().waitFor();

      await page.locator('#notify-settings summary').click();
      const stateLine = page.locator('#notify-settings > .msg');
      await page.waitForFunction(() => document.querySelector('#notify-settings form')?.hidden === false);
      assert.equal(await stateLine.textContent(),
        'notifications.json: not a JSON object; no notifications are sent');

      const field = (name) => page.locator(`#notify-settings input[name="${name}"]`);
      await field('smtp_host').fill('relay.plant.test');
      await field('smtp_port').fill('0');
      await field('mail_from').fill('linetally@plant.test');
      await field('mail_to').fill('qa@plant.test, line3@plant.test');
      await page.locator('#notify-settings button[type="submit"]').click();
      const message = page.locator('#notify-settings form .msg');
      await page.waitForFunction(() => document.querySelector('#notify-settings form .msg').textContent !== '');
      assert.equal(await message.textContent(), 'Not saved: smtp_port must be between 1 and 65535');

      await field('smtp_port').fill('587');
      await field('smtp_user').fill('linetally');
      await field('smtp_password').fill('relay-s3cret');
      await page.locator('#notify-settings button[type="submit"]').click();
      await page.waitForFunction(() =>
        document.querySelector('#notify-settings form .msg').textContent === 'Notification settings saved');
      assert.equal(await stateLine.textContent(), 'Sending to: e-mail');
      assert.equal(await field('smtp_password').inputValue(), '', 'the password stayed in the page');
      assert.equal(await field('smtp_password').getAttribute('placeholder'), 'Now set; type to change');
      assert.equal(await field('mail_to').inputValue(), 'qa@plant.test, line3@plant.test');
      const html = await page.content();
      assert.ok(!html.includes('relay-s3cret'), 'the password is in the page');
      assert.equal(fs.readFileSync(path.join(server.stateDir, 'smtp-password.txt'), 'utf8'), 'relay-s3cret\n');
      assert.ok(!fs.readFileSync(path.join(server.stateDir, 'notifications.json'), 'utf8').includes('relay-s3cret'));

      const [scrollWidth, innerWidth] = await page.evaluate(() =>
        [document.documentElement.scrollWidth, window.innerWidth]);
      assert.ok(scrollWidth <= innerWidth, `page is ${scrollWidth}px wide in a ${innerWidth}px window`);
      await page.locator('#notify-settings').screenshot({ path: h.artifactPath(`notify-settings-${width}.png`) });
      h.assertCleanPage(assert, watch);
      await context.close();
    } finally {
      await server.stop();
      await sim.stop();
    }
  });
}
