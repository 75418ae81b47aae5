// The Controls view, the Quick adjust card and the rule builder in Chromium against real
// engines: edits staged into the draft and applied (a settings change, a fresh practice run,
// the live bot's chart-speed switch), refusals shown with the engine's own text, Quick
// adjust answers from the engine, rule sets the engine accepts or refuses, repaints held
// back while a slider is held, a bot switch dropping the draft, and number boxes in a German
// locale. Screenshots go to build/webui-shots.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEngine, startServerProxy } from '../support/engines.mjs';
import { launch, openPage, shot, testContext } from '../support/browser.mjs';
import { startTestExchange } from '../support/test_exchange.mjs';

let browser;

before(async () => {
  browser = await launch();
});

after(async () => {
  await browser?.close();
});

async function configOf(engine) {
  const res = await fetch(`${engine.url}/config`, { headers: { Authorization: `Bearer ${engine.token}` } });
  return (await res.json()).config;
}

async function until(what, fn) {
  for (let i = 0; i < 200; i++) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`timed out waiting for ${what}`);
}

// Opens the Controls view of `url` (an engine's own pages or the user's server).
async function controls(page, url, token) {
  await page.goto(`${url}/ui/#token=${encodeURIComponent(token)}`);
  await page.waitForFunction(() => window.qm?.store.connected === true && window.qm.store.presets !== null, null, { timeout: 10000 });
  await page.evaluate(() => window.qm.switchView('controls'));
  await page.locator('#view-controls .controls').waitFor();
}

async function typeInto(page, selector, text) {
  await page.fill(selector, text);
  await page.press(selector, 'Enter');
}

// Scrolls in one step in the page, so a repaint by a poll cannot detach the element midway.
const scrollTo = (page, selector) => page.evaluate((sel) => document.querySelector(sel).scrollIntoView(), selector);

const barText = (page) => page.locator('.draft-bar').textContent();

// Sizes trades by a set number of dollars and types `amount` into "Dollars per trade".
async function dollarsPerTrade(page, amount) {
  await page.click('[data-set="sizing_mode"][data-value="\\"fixed_usd\\""]');
  await typeInto(page, '[data-num="position_usd"]', amount);
}

async function withPage(engines, fn, { context: options } = {}) {
  const page = options
    ? await (await testContext(browser, options)).newPage()
    : await openPage(browser);
  try {
    await fn(page);
    if (page.problems) assert.deepEqual(page.problems, []);
  } finally {
    await page.close();
    if (options) await page.context().close();
    await Promise.all(engines.map((e) => e.stop()));
  }
}

test('simulation: an edit applies as a change, new practice money as a fresh run, a refusal keeps the draft', async () => {
  const paper = await startEngine({ mode: 'paper' });
  await withPage([paper], async (page) => {
    await controls(page, paper.url, paper.token);
    await shot(page, 'controls-paper');
    await scrollTo(page, '.summary-card');
    await shot(page, 'controls-summary');
    // a picked preset is the active one until Discard
    await page.click('[data-preset="trend_rider"]');
    assert.match(await page.locator('.preset.active').textContent(), /^\s*Trend rider[\s\S]*ACTIVE/);
    assert.match(await barText(page), /changes? not sent yet/);
    await page.click('[data-discard]');

    // a number box: letters revert, a number stages, Apply sends it without a question
    await typeInto(page, '[data-num="ema_fast"]', 'abc');
    assert.equal(await page.inputValue('[data-num="ema_fast"]'), '12');
    assert.equal(await page.locator('.draft-bar').count(), 0);
    await typeInto(page, '[data-num="risk_per_trade_pct"]', '1.5 %');
    await typeInto(page, '[data-num="ema_fast"]', '10');
    assert.match(await barText(page), /^2 changes not sent yet\s*Discard/);
    assert.equal(await page.locator('[data-group="entry"] .badge-changed').textContent(), '1 changed');
    await page.click('[data-apply]');
    await until('the change to reach the engine', async () => (await configOf(paper)).ema_fast === 10);
    assert.equal((await configOf(paper)).risk_per_trade_pct, 0.015);
    await page.waitForFunction(() => !document.querySelector('.draft-bar'));

    // new practice money: the question, Cancel keeps the draft, OK starts a fresh run
    await typeInto(page, '[data-qnum="sim_start_balance"]', '3,000');
    assert.equal(await page.getAttribute('[data-qrange="sim_start_balance"]', 'max'), '10000');
    assert.equal(await page.getAttribute('[data-qrange="sim_start_balance"]', 'step'), '100');
    assert.match(await barText(page), /1 change not sent yet · new practice money starts a fresh practice run/);
    await page.click('[data-apply]');
    assert.equal(await page.textContent('#modal-title'), 'Start a fresh practice run with $3,000?');
    assert.equal(await page.textContent('#modal-ok'), 'Start a fresh practice run');
    await shot(page, 'controls-fresh-run-question');
    await page.click('#modal-cancel');
    assert.match(await barText(page), /1 change not sent yet/);
    await page.click('[data-apply]');
    await page.click('#modal-ok');
    await until('the fresh run', async () => (await configOf(paper)).sim_start_balance === 3000);
    await page.waitForFunction(() => !document.querySelector('.draft-bar'));

    // a refusal shows the engine's own text in the banner and keeps the draft
    await typeInto(page, '[data-num="ema_slow"]', '20');
    await typeInto(page, '[data-num="ema_fast"]', '40');
    await page.click('[data-apply]');
    await page.locator('#err-banner').waitFor();
    assert.equal(await page.textContent('#err-text'), 'bad config: ema_fast must be smaller than ema_slow');
    assert.match(await barText(page), /^2 changes not sent yet/);
    await shot(page, 'controls-refused');
    await page.click('[data-discard]');
    assert.equal(await page.locator('.draft-bar').count(), 0);
    assert.equal(await page.inputValue('[data-num="ema_fast"]'), '10');

    // a refusal of a setting far down the page: its text beside Apply and the setting
    // brought into view and marked, with the banner at the top kept
    await dollarsPerTrade(page, '-50');
    await page.evaluate(() => document.querySelector('#view-controls').scrollIntoView({ block: 'start' }));
    await page.click('[data-apply]');
    const refusal = 'bad config: position_usd=-50 must not be negative';
    await page.locator('.apply-refused').waitFor();
    await page.waitForTimeout(300);
    const seen = await page.evaluate(() => {
      const box = (sel) => {
        const r = document.querySelector(sel).getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, mid: (r.top + r.bottom) / 2 };
      };
      return { height: innerHeight, text: box('.apply-refused'), apply: box('[data-apply]'), field: box('[data-setting="position_usd"]'),
        marked: document.querySelector('[data-setting="position_usd"]').classList.contains('refused') };
    });
    assert.equal(await page.textContent('.apply-refused'), refusal);
    assert.equal(await page.textContent('#err-text'), refusal);
    assert.ok(seen.text.top >= 0 && seen.text.bottom <= seen.height, `refusal within the window: ${JSON.stringify(seen)}`);
    assert.ok(Math.abs(seen.text.mid - seen.apply.mid) < 24 && seen.text.right <= seen.apply.left && seen.apply.left - seen.text.right < 140,
      `refusal beside Apply: ${JSON.stringify(seen)}`);
    assert.ok(seen.field.top >= 0 && seen.field.bottom <= seen.height, `the setting in view: ${JSON.stringify(seen)}`);
    assert.ok(seen.marked);
    await shot(page, 'controls-refused-in-view');
    // a new edit clears the mark; the banner stays until dismissed
    await typeInto(page, '[data-num="position_usd"]', '50');
    assert.equal(await page.locator('.apply-refused').count(), 0);
    assert.equal(await page.locator('.setting.refused').count(), 0);
    await page.click('[data-apply]');
    await until('the corrected amount', async () => (await configOf(paper)).position_usd === 50);
  });
});

test('Quick adjust: a slider previews through the engine, back to the middle is no change, Apply sends it', async () => {
  const paper = await startEngine({ mode: 'paper' });
  await withPage([paper], async (page) => {
    const asked = [];
    page.on('request', (r) => { if (r.url().endsWith('/config/quick')) asked.push(r.postDataJSON()); });
    await controls(page, paper.url, paper.token);
    const size = '[data-quick="quick_size"]';
    await page.focus(size);
    await page.keyboard.press('ArrowRight');
    await page.locator('.draft-bar').waitFor();
    assert.equal(asked.length, 1);
    assert.equal(asked[0].positions.quick_size, 1);
    assert.equal(asked[0].config.quick_size, 0);
    assert.ok(!Object.keys(asked[0].config).some((k) => k.startsWith('__')));
    const row = page.locator('[data-quick-row="quick_size"]');
    assert.match(await row.locator('.quick-notch').textContent(), /^Bigger$/);
    assert.match(await row.locator('.quick-entry.changed').first().textContent(), /A loss should cost: 1\.0% → \d+\.\d%/);
    assert.ok(await page.locator('[data-quick-test]').isVisible());
    await shot(page, 'controls-quick-moved');

    await page.focus(size);
    await page.keyboard.press('ArrowLeft');
    await until('the second answer', async () => asked.length === 2);
    await page.waitForFunction(() => !document.querySelector('.draft-bar'));
    assert.equal(await page.locator('[data-quick-middle]').isDisabled(), true);

    await page.focus(size);
    await page.keyboard.press('ArrowRight');
    await page.locator('.draft-bar').waitFor();
    await page.click('[data-apply]');
    await until('the quick change', async () => (await configOf(paper)).quick_size === 1);
    const saved = await configOf(paper);
    assert.ok(saved.risk_per_trade_pct > 0.01);
    assert.equal(saved.quick_base.risk_per_trade_pct, 0.01);
    await page.waitForFunction(() => !document.querySelector('.draft-bar'));

    // a refused move shows the engine's reason in the card and changes nothing
    await page.route('**/config/quick', (r) => r.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"unknown setting(s): x"}' }));
    await page.focus('[data-quick="quick_picky"]');
    await page.keyboard.press('ArrowRight');
    await page.locator('[data-quick-error]').waitFor();
    assert.match(await page.textContent('[data-quick-error]'), /unknown setting\(s\): x/);
    assert.equal(await page.locator('.draft-bar').count(), 0);
  });
});

test('rule builder: a set built here is accepted by the engine, a bad number shows the engine\'s message', async () => {
  const paper = await startEngine({ mode: 'paper' });
  await withPage([paper], async (page) => {
    await controls(page, paper.url, paper.token);
    const summary = page.locator('.summary-card');
    await page.click('[data-set="entry_engine"][data-value="\\"dca\\""]');
    assert.equal(await summary.locator('.notice.amber').textContent(),
      'DCA ladder: up to 44% of the account can end up in one coin, with the last buy 19.9% under the first. That is the size of the drop it has to survive. The safety net sells the lot 3.5% under that last buy — about 23% under the first.');
    await page.click('[data-set="entry_engine"][data-value="\\"grid\\""]');
    assert.equal(await summary.locator('.notice.amber').textContent(),
      'Grid step 1.62% (range set automatically at ±8% of price); after fees each filled step keeps 0.82%.');
    await page.click('[data-set="entry_engine"][data-value="\\"rules\\""]');
    const entry = page.locator('[data-rules="rules_entry"]');
    await entry.locator('[data-rule="addSet"]').click();
    const second = entry.locator('.rule-set[data-s="1"]');
    assert.match(await second.locator('.rule-sentence').textContent(), /^Buy when RSI\(14\) is below 30\.$/);
    await second.locator('[data-side="left"] select').selectOption('sma');
    assert.equal(await second.locator('.rule-sentence').textContent(), 'Buy when SMA(50) is below 0.');
    await second.locator('[data-side="right"] select').selectOption('rsi');
    assert.match(await second.locator('.notice.amber').textContent(), /^Condition 1 compares Average price \(simple\) \(a price\) with RSI \(0–100\) \(a 0–100 reading\)/);
    await second.locator('[data-side="right"] select').selectOption('value');
    await second.locator('[data-rule="param"]').fill('500');
    await second.locator('[data-rule="param"]').press('Enter');
    await second.locator('[data-rule="number"]').fill('25,000');
    await second.locator('[data-rule="number"]').press('Enter');
    assert.equal(await second.locator('.rule-sentence').textContent(), 'Buy when SMA(300) is below 25,000.');
    await scrollTo(page, '[data-rules="rules_entry"]');
    await shot(page, 'controls-rules');

    const patched = page.waitForResponse((r) => r.url().endsWith('/config') && r.request().method() === 'PATCH');
    await page.click('[data-apply]');
    assert.equal((await patched).status(), 200);
    await until('the rules', async () => (await configOf(paper)).rules_entry.length === 2);
    assert.deepEqual((await configOf(paper)).rules_entry[1], [
      { left: { ind: 'sma', n: 300, ago: 0 }, op: '<', right: { ind: 'value', v: 25000 } },
    ]);

    await page.waitForFunction(() => !document.querySelector('.draft-bar'));
    await entry.locator('.rule-set[data-s="1"] [data-rule="number"]').fill('1e13');
    await entry.locator('.rule-set[data-s="1"] [data-rule="number"]').press('Enter');
    await page.click('[data-apply]');
    await page.locator('#err-banner').waitFor();
    assert.match(await page.textContent('#err-text'), /rules_entry set 2 condition 1: the number on the right is not a number/);
    assert.match(await barText(page), /^1 change not sent yet/);

    // removing every condition leaves the red line and the first add button
    await page.click('[data-discard]');
    for (let i = 0; i < 3; i++) await entry.locator('[data-rule="removeCondition"]').first().click();
    assert.equal(await entry.locator('.notice.red').textContent(), 'No buy rules yet — the bot will not buy anything until you add one.');
    assert.equal(await entry.locator('[data-rule="addSet"]').textContent(), '+ Add a condition');
  });
});

test('live bot waiting for its budget: the budget applies as a change, a chart speed after the switch question', async () => {
  const exchange = await startTestExchange();
  const live = await startEngine({ mode: 'live', env: exchange.env, args: ['--if-new-preset', 'trend_rider'] });
  await withPage([live, exchange], async (page) => {
    await controls(page, live.url, live.token);
    assert.match(await page.evaluate(() => window.qm.store.status.startup_problem ?? ''), /waiting for a budget/);
    assert.equal(await page.locator('[data-group="sim"]').count(), 0);
    assert.equal(await page.isDisabled('[data-set="market_mode"][data-value="\\"futures\\""]'), true);
    assert.equal(await page.getAttribute('[data-qrange="live_budget_usd"]', 'max'), '500');
    assert.equal(await page.getAttribute('[data-qrange="live_budget_usd"]', 'step'), '5');
    assert.match(await page.textContent('.quick-money'), /At \$0 the live bot stays switched off\./);
    await page.click('[data-fold="execution"]');
    assert.equal(await page.locator('[data-group="execution"] [data-num="live_budget_usd"]').count(), 1);
    await scrollTo(page, '[data-group="execution"]');
    await shot(page, 'controls-live');

    await typeInto(page, '[data-qnum="live_budget_usd"]', '$250');
    await page.click('[data-apply]');
    await until('the budget', async () => (await configOf(live)).live_budget_usd === 250);

    await page.waitForFunction(() => !document.querySelector('.draft-bar'));
    await page.click('[data-set="timeframe"][data-value="\\"1h\\""]');
    assert.match(await barText(page), /^1 change not sent yet\s*Discard/);
    await page.click('[data-apply]');
    assert.equal(await page.textContent('#modal-title'), 'Switch the live bot to 1 hour candles?');
    assert.equal(await page.getAttribute('#modal-ok', 'class'), 'btn btn-primary');
    await page.click('#modal-ok');
    await until('the switch', async () => (await configOf(live)).timeframe === '1h');
  });
});

test('a held slider is not rebuilt by a poll, and a bot switch drops the draft', async () => {
  const paper = await startEngine({ mode: 'paper' });
  const live = await startEngine({ mode: 'live', home: paper.home });
  const proxy = await startServerProxy(paper, live);
  try {
    await withPage([paper, live], async (page) => {
      await controls(page, `${proxy.url}/paper`, paper.token);
      await typeInto(page, '[data-num="ema_fast"]', '8');
      const range = page.locator('[data-range="ema_slow"]');
      await range.evaluate((el) => { el.dataset.mark = 'old'; });
      const box = await range.boundingBox();
      await page.mouse.move(box.x + 5, box.y + box.height / 2);
      await page.mouse.down();
      await page.evaluate(() => window.qm.store.refresh(true));
      assert.equal(await range.getAttribute('data-mark'), 'old');
      await page.mouse.up();
      await page.waitForFunction(() => !document.querySelector('[data-range="ema_slow"]').dataset.mark);
      assert.match(await barText(page), /^1 change not sent yet/);

      await page.click('.mode-switch [data-mode="live"]');
      await page.waitForFunction(() => window.qm.store.mode === 'live' && window.qm.store.config !== null);
      assert.equal(await page.locator('.draft-bar').count(), 0);
      await page.click('.mode-switch [data-mode="paper"]');
      await page.waitForFunction(() => window.qm.store.mode === 'paper' && window.qm.store.config !== null);
      assert.equal(await page.locator('.draft-bar').count(), 0);
      assert.equal(await page.inputValue('[data-num="ema_fast"]'), '12');
    });
  } finally {
    await proxy.stop();
  }
});

test('in a German locale the boxes are written with a point and read back as written', async () => {
  const paper = await startEngine({ mode: 'paper' });
  await withPage([paper], async (page) => {
    await controls(page, paper.url, paper.token);
    await dollarsPerTrade(page, '12.5');
    assert.equal(await page.inputValue('[data-num="position_usd"]'), '12.50');
    // committing the box as shown changes nothing
    await page.focus('[data-num="position_usd"]');
    await page.press('[data-num="position_usd"]', 'Enter');
    await page.click('[data-apply]');
    await until('the amount', async () => (await configOf(paper)).position_usd === 12.5);
    assert.equal(await page.inputValue('[data-qnum="sim_start_balance"]'), '1000');
    await page.waitForFunction(() => !document.querySelector('.draft-bar'));
    await scrollTo(page, '.hours');
    await shot(page, 'controls-hours-de');
    await typeInto(page, '[data-qnum="sim_start_balance"]', '12.345');
    assert.equal(await page.inputValue('[data-qnum="sim_start_balance"]'), '12.35');
  }, { context: { locale: 'de-DE', timezoneId: 'Asia/Kolkata' } });
});

test('at phone width a refused Apply still shows beside its buttons, and nothing is wider than the screen', async () => {
  const paper = await startEngine({ mode: 'paper' });
  await withPage([paper], async (page) => {
    await controls(page, paper.url, paper.token);
    await dollarsPerTrade(page, '-50');
    await page.click('[data-apply]');
    await page.locator('.apply-refused').waitFor();
    await page.waitForTimeout(300);
    const seen = await page.evaluate(() => {
      const r = document.querySelector('.apply-refused').getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, height: innerHeight, scroll: document.documentElement.scrollWidth, width: innerWidth };
    });
    assert.ok(seen.top >= 0 && seen.bottom <= seen.height, JSON.stringify(seen));
    assert.ok(seen.scroll <= seen.width, JSON.stringify(seen));
    await shot(page, 'controls-refused-phone');
  }, { context: { viewport: { width: 390, height: 800 } } });
});
