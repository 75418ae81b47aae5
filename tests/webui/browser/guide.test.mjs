// The How it works view in Chromium against a real simulation engine: the selected bot's
// own numbers in the prose, and the glossary cards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEngine } from '../support/engines.mjs';
import { launch, openPage, shot } from '../support/browser.mjs';

let browser;
let paper;

before(async () => {
  paper = await startEngine({ mode: 'paper' });
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await paper?.stop();
});

test('the guide shows the selected bot\'s break-even move, fee level and candle size', async () => {
  const page = await openPage(browser);
  try {
    await page.goto(`${paper.url}/ui/#token=${encodeURIComponent(paper.token)}&sim=${paper.port}`);
    await page.waitForFunction(() => window.qm?.store.connected === true && qm.store.schema?.glossary);
    await page.evaluate(() => qm.switchView('guide'));
    let body = await page.locator('#view-guide').innerText();
    assert.match(body, /^10 short sections follow\./);
    assert.match(body, /a complete trade costs about 0\.80%/);
    assert.match(body, /is 16% of the account/);
    assert.match(body, /at your fee level \(Tier 1 +— under \$2\.5K \/ 30d\)/i);
    assert.ok(await page.locator('#view-guide .term-body').count() >= 3);
    assert.deepEqual(page.problems, []);
    await shot(page, 'guide');

    await page.evaluate(async () => {
      await qm.store.api.patchConfig({ timeframe: '15m', order_type: 'market', slippage_bps: 5, fee_tier: 'tier1' });
      await qm.store.refresh(true);
      qm.switchView('guide');
    });
    body = await page.locator('#view-guide').innerText();
    assert.match(body, /Yours are 15m candles, so it decides 96 times a day/);
    assert.match(body, /about 1\.70%.*\n?.*34% of the account/s);
  } finally {
    await page.close();
  }
});
