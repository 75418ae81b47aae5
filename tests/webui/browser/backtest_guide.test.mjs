// The Backtest and How it works views in Chromium against a real simulation engine: a run
// on made-up prices, the engine's refusals, the hand-over from Controls (and the draft a
// bot switch drops), a run whose bot was switched away, a made-up answer that shows the
// warning colours and that engine text stays text, and the guide's live numbers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEngine } from '../support/engines.mjs';
import { startTestExchange } from '../support/test_exchange.mjs';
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

const connected = (page) => page.waitForFunction(() => window.qm?.store.connected === true && qm.store.presets !== null, null, { timeout: 10000 });
const text = (page, sel) => page.locator(sel).innerText();

async function onPaper(fn) {
  const page = await openPage(browser);
  try {
    await page.goto(`${paper.url}/ui/#token=${encodeURIComponent(paper.token)}&sim=${paper.port}`);
    await connected(page);
    await page.evaluate(() => qm.switchView('simulation'));
    await fn(page);
  } finally {
    await page.close();
  }
}

// Every backtest body the page sends.
function recordBodies(page) {
  const bodies = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/backtest')) bodies.push(JSON.parse(r.postData()));
  });
  return bodies;
}

const simulation = (page) => page.evaluate(() => import('./js/views/simulation.js').then(() => true));

// Each choice of the menu, as wide as the chosen text is drawn, against the room inside it
// (its box less the padding and the arrow).
const menuRoom = (page, sel) => page.evaluate((s) => {
  const menu = document.querySelector(s);
  const style = getComputedStyle(menu);
  const pen = document.createElement('canvas').getContext('2d');
  pen.font = style.font;
  const room = menu.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - 20;
  return [...menu.options].map((o) => ({ text: o.text, fits: pen.measureText(o.text).width <= room }));
}, sel);

test('a run on made-up prices shows the report, the cards and the trades; a failed run after it leaves only the error', () =>
  onPaper(async (page) => {
    const bodies = recordBodies(page);
    assert.match(await text(page, '#sim-empty'), /^Results appear here/);
    for (const source of ['stored', 'synthetic']) {
      await page.selectOption('#sim-source', source);
      for (const choice of await menuRoom(page, '#sim-source')) assert.ok(choice.fits, `"${choice.text}" is cut off at 1280 px`);
    }
    await page.selectOption('#sim-source', 'synthetic');
    await page.selectOption('#sim-regime', 'chop');
    await page.fill('#sim-bars', '');
    await page.click('#sim-run');
    await page.waitForSelector('#sim-report', { timeout: 60000 });
    const body = bodies[0];
    assert.equal(body.source, 'synthetic');
    assert.equal(body.bars, 2500);
    assert.equal(body.regime, 'chop');
    assert.equal(body.set.sim_start_balance, await page.evaluate(() => qm.store.status?.equity || qm.store.config.sim_start_balance));
    assert.match(await text(page, '#sim-report'), /trades\s+\d+\s+win/);
    assert.match(await text(page, '#view-simulation'), /Equity · SYNTHETIC 2500 bars, regime=chop · /);
    assert.equal(await page.locator('#sim-stats .stat').count(), 5);
    assert.match(await text(page, '#sim-trades h3'), /^Every trade it would have made \(\d+\)$/);
    assert.equal(await page.locator('#sim-chart svg').count(), 1);
    await shot(page, 'backtest-synthetic');
    await page.locator('#sim-trades').scrollIntoViewIfNeeded();
    await shot(page, 'backtest-synthetic-trades');

    // A preset sends its key with the user's coins and fee level, not the preset's.
    await page.selectOption('#sim-choice', 'dip_buyer');
    await page.fill('#sim-money', '0');
    await page.dispatchEvent('#sim-money', 'change');
    await page.click('#sim-run');
    await page.waitForFunction(() => !document.querySelector('#sim-run').disabled);
    const cfg = await page.evaluate(() => qm.store.config);
    assert.equal(bodies[1].preset, 'dip_buyer');
    assert.deepEqual(bodies[1].set.pairs, cfg.pairs);
    assert.equal(bodies[1].set.fee_tier, cfg.fee_tier);
    assert.equal('config' in bodies[1], false);

    // The default source on an engine without stored prices: the engine's own refusal.
    await page.selectOption('#sim-source', 'stored');
    await page.click('#sim-run');
    await page.waitForSelector('#sim-error');
    assert.match(await text(page, '#sim-error'), /^no \S+ prices stored for .*downloads off/);
    assert.equal(await page.locator('#sim-report').count(), 0);
    assert.match(await text(page, '#sim-empty'), /^Results appear here/);
  }));

test('the hand-over from Controls runs the draft at once, with its money and without its bookkeeping', () =>
  onPaper(async (page) => {
    const bodies = recordBodies(page);
    await simulation(page);
    await page.evaluate(() => qm.switchView('dashboard'));
    await page.evaluate(() => import('./js/views/simulation.js').then((m) =>
      m.testDraftSettings({ ...qm.store.config, sim_start_balance: 4321, max_open_trades: 2, _touched: ['max_open_trades'] })));
    await page.waitForFunction(() => !document.querySelector('#view-simulation').hidden && document.querySelector('#sim-error'));
    assert.equal(bodies.length, 1);
    assert.equal(bodies[0].source, 'stored');
    assert.equal(bodies[0].set.sim_start_balance, 4321);
    assert.equal(bodies[0].config.max_open_trades, 2);
    assert.equal('_touched' in bodies[0].config, false);
    assert.equal(await page.inputValue('#sim-choice'), '__draft');
    assert.equal(await page.locator('#sim-choice option').first().innerText(), 'Your unsent changes from Controls');

    // A bad setting in the draft shows the engine's text.
    await page.evaluate(() => import('./js/views/simulation.js').then((m) => m.testDraftSettings({ not_a_setting: 1 })));
    await page.waitForFunction(() => /unknown setting/.test(document.querySelector('#sim-error')?.textContent ?? ''));
    assert.equal(await text(page, '#sim-error'), 'unknown setting(s): not_a_setting');
  }));

test('Controls hands its draft to the Backtest, which runs it; a bot switch drops the draft', () =>
  onPaper(async (page) => {
    const bodies = recordBodies(page);
    await page.evaluate(() => qm.switchView('controls'));
    await page.click('[data-set="sizing_mode"][data-value="\\"fixed_usd\\""]');
    await page.click('[data-quick-test]');
    await page.waitForFunction(() => !document.querySelector('#view-simulation').hidden && document.querySelector('#sim-error'));
    assert.equal(bodies.length, 1);
    assert.equal(bodies[0].config.sizing_mode, 'fixed_usd');
    assert.equal(await page.inputValue('#sim-choice'), '__draft');

    await page.evaluate(() => qm.switchView('controls'));
    assert.ok(await page.locator('.draft-bar').isVisible());
    await page.click('.mode-switch [data-mode="live"]');
    await page.click('.mode-switch [data-mode="paper"]');
    await page.waitForFunction(() => qm.store.connected === true && qm.store.config !== null);
    await page.locator('[data-set="sizing_mode"]').first().waitFor();
    assert.equal(await page.locator('.draft-bar').count(), 0);
  }));

test('a run still out when the user switches bots does not land under the other bot', () =>
  onPaper(async (page) => {
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/backtest', async (route) => {
      await held;
      await route.continue();
    });
    await page.selectOption('#sim-source', 'synthetic');
    await page.click('#sim-run');
    await page.waitForSelector('#sim-run:disabled');
    await page.evaluate(() => { qm.store.setMode('live'); qm.store.stop(); });
    release();
    await page.waitForSelector('#sim-run:not(:disabled)', { timeout: 60000 });
    assert.equal(await page.locator('#sim-report').count(), 0);
    assert.equal(await page.locator('#sim-error').count(), 0);
  }));

test('warnings are coloured by their sign, and every engine text is shown as text', () =>
  onPaper(async (page) => {
    const evil = '<img src=x onerror="window.hit=1">';
    const answer = {
      label: `REAL Kraken data, 90 days ${evil}`,
      config: { entry_engine: 'dip', timeframe: '1h' },
      stats: { start: 1000, end: 1100, return: 0.1, trades: 3, win_rate: 1, avg_hold_h: 5.4, profit_factor: null, max_drawdown: 0.25, fees: 12, fees_pct_of_start: 0.012, net_pnl: 100 },
      report: `report ${evil}`,
      warnings: ['⏸  paused: daily loss limit', `⚠️  only 3 trades ${evil}`],
      equity: [[1700000000, 1000], [1700003600, 1050], [1700007200, 1100]],
      trades: [{ pair: `BTC/USD${evil}`, side: 'long', engine: 'dip', qty: 0.01, entry: 60000, exit: 61000, opened_t: 1700000000, closed_t: 1700007200, pnl: 10, fees: 1.2, reason: evil }],
      missing: [{ pair: `ETH/USD${evil}`, have: 12 }],
      breakeven_move: 0.008,
      by_regime: { down: { trades: 1, win_rate: 1, net_pnl: 4 }, up: { trades: 2, win_rate: 1, net_pnl: 6 }, range: { trades: 0, win_rate: 0, net_pnl: 0 } },
      holdout: { in_sample: { trades: 2, win_rate: 1, net_pnl: 7 }, out_of_sample: { trades: 1, win_rate: 1, net_pnl: -3 } },
    };
    await page.route('**/backtest', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) }));
    await page.click('#sim-run');
    await page.waitForSelector('#sim-report');
    const notices = await page.locator('#sim-warnings .notice').evaluateAll((els) => els.map((e) => [e.className, e.textContent]));
    assert.deepEqual(notices, [
      ['notice notice-amber', 'paused: daily loss limit'],
      ['notice notice-red', `only 3 trades ${evil}`],
    ]);
    const stats = await page.locator('#sim-stats .stat-value').allInnerTexts();
    assert.deepEqual(stats, ['10.0%', '3', '∞', '25.0%', '$12.00']);
    assert.equal(await page.locator('#sim-stats .stat-value.neg').count(), 1, 'only the worst drop above 20 % is red');
    assert.deepEqual(await page.locator('#sim-parts tbody tr td:first-child').allInnerTexts(),
      ['Rising', 'Falling', 'First three quarters', 'Last quarter (held back)']);
    assert.equal(await text(page, '#sim-missing'), `Skipped (not enough stored candles): ETH/USD${evil} (12)`);
    assert.equal(await page.locator('#view-simulation img').count(), 0);
    assert.equal(await page.evaluate(() => window.hit), undefined);
    await shot(page, 'backtest-warnings');
  }));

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

test('the default source tests on the prices downloaded into the candle store; from the test exchange they are labelled made-up', async () => {
  const exchange = await startTestExchange(['--synthetic']);
  const fetching = await startEngine({ mode: 'paper', krakenUrl: exchange.url, fetch: true });
  const page = await openPage(browser);
  try {
    await page.goto(`${fetching.url}/ui/#token=${encodeURIComponent(fetching.token)}&sim=${fetching.port}`);
    await connected(page);
    await page.evaluate(() => qm.switchView('simulation'));
    await page.click('#sim-run');
    await page.waitForSelector('#sim-report, #sim-error', { timeout: 120000 });
    assert.equal(await page.locator('#sim-error').count(), 0);
    assert.match(await text(page, '#view-simulation'), /Equity · TEST EXCHANGE data \(made-up prices\), \d+ days · /);
    assert.match(await text(page, '#sim-report'), /TEST EXCHANGE data \(made-up prices\)/);
    assert.doesNotMatch(await text(page, '#view-simulation'), /REAL Kraken/);
    assert.ok(await page.locator('#sim-warnings').count() === 1);
    await shot(page, 'backtest-test-exchange');
  } finally {
    await page.close();
    await fetching.stop();
    await exchange.stop();
  }
});
