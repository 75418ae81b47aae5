// The paper bot on the test exchange's made-up market (make run's stand-in when Kraken
// cannot be reached) goes on: the market closes a new candle when its clock passes a close
// time, and the bot steps it. The market's clock is the test's: an hour behind the wall
// clock (so its candles are closed for the engine) and moved on a candle at a time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startEngine } from '../support/engines.mjs';
import { startTestExchange } from '../support/test_exchange.mjs';
import { launch, openPage, shot } from '../support/browser.mjs';

const CANDLE = 900; // 15 minutes

test('on the made-up market the bot steps a second candle after start', async () => {
  const exchange = await startTestExchange(['--synthetic', '--clock-offset', '-3600']);
  const dir = mkdtempSync(join(tmpdir(), 'qm-demo-'));
  const config = join(dir, 'config.json');
  writeFileSync(config, JSON.stringify({ timeframe: '15m' }));
  let paper;
  let browser;
  try {
    paper = await startEngine({ mode: 'paper', kraken: exchange.url, args: ['--config', config] });
    browser = await launch();
    const page = await openPage(browser);
    await page.goto(`${paper.url}/ui/#token=${encodeURIComponent(paper.token)}`);
    const status = () => page.evaluate(() => window.qm.store.status);
    // The first pass (the download at start) is over before the market's clock moves.
    await page.waitForFunction(() => window.qm?.store.status?.ready === true && window.qm.store.status.ticks >= 1,
      null, { timeout: 30000 });
    const before = await status();
    const pairs = (await page.evaluate(() => window.qm.store.config.pairs)).length;

    for (const step of [1, 2]) {
      await exchange.control('clock', { advance: CANDLE });
      await page.click('#btn-check');
      await page.waitForFunction((n) => window.qm.store.status.bars_stepped >= n, before.bars_stepped + step * pairs,
        { timeout: 15000 });
      const now = await status();
      // One new candle per pair, and the next download waits for the one after it.
      assert.equal(now.bars_stepped, before.bars_stepped + step * pairs);
      assert.equal(now.next_fetch_at, before.next_fetch_at + step * CANDLE);
      assert.equal(now.last_error, null);
    }
    await shot(page, 'demo-market-stepped');
    assert.deepEqual(page.problems, []);
  } finally {
    await browser?.close();
    await paper?.stop();
    await exchange.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
