// The read views in Chromium against a real paper grid bot on the test exchange (its ladder,
// resting orders and event lines as served), with positions, closed trades and statuses
// laid over its replies where a case needs them: each view, empty states, notices, the
// equity ranges, Activity's search and filters, the Start again row, the log's poll, and
// engine text shown as text. Screenshots of each view go to build/webui-shots.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startEngine } from '../support/engines.mjs';
import { startExchange, authed } from '../support/event_lines.mjs';
import { launch, openPage, shot } from '../support/browser.mjs';

let browser;
let exchange;
let paper;

before(async () => {
  exchange = await startExchange();
  paper = await startEngine({ mode: 'paper', kraken: exchange.url, extra: ['--preset', 'range_grid'] });
  const call = authed(paper);
  for (let i = 0; i < 400 && !(await call('/events?limit=5')).events.some((e) => / GRID /.test(e.msg)); i++) {
    await new Promise((r) => setTimeout(r, 50));
  }
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await paper?.stop();
  await exchange?.stop();
});

const NOW = Math.floor(Date.now() / 1000);
const EVIL = '<img src=x onerror="window.pwned=1">';

const POSITIONS = [
  { engine: 'dca', pair: 'BTC/USD', side: 'long', qty: 0.01, entry: 60000, price: 61000, value: 610, stop: null, tp: 63000,
    unrealized: 10, unrealized_pct: 0.0166, opened_t: NOW - 7200, bars_open: 2, trail_moved: false, trail_armed: false,
    safety_filled: 2, next_safety_price: 101.5, level: null },
  { engine: 'grid', pair: 'ETH/USD', side: 'long', qty: 0.5, entry: 3000, price: 2900, value: 1450, stop: 2800, tp: null,
    unrealized: -50, unrealized_pct: -0.0333, opened_t: NOW - 90000, bars_open: 25, trail_moved: true, trail_armed: true,
    safety_filled: 0, next_safety_price: null, level: 3 },
  { engine: 'trend', pair: EVIL, side: 'short', qty: 1, entry: 10, price: 11, value: 11, stop: 12, tp: 8,
    unrealized: -1, unrealized_pct: -0.1, opened_t: NOW - 60, bars_open: 0, trail_moved: false, trail_armed: false,
    safety_filled: 0, next_safety_price: null, level: null },
];
const ORDERS = [
  { pair: 'SOL/USD', side: 'sell', qty: 3, price: null, purpose: 'exit', placed_t: NOW - 60, txid: 'OQCLML-BW3P3-BUCMWZ', pos_id: 1 },
  { pair: 'SOL/USD', side: 'sell', qty: 3, price: 95, purpose: 'weird_purpose', placed_t: null, txid: null, pos_id: 1 },
];
const trade = (i, closed, pnl, extra = {}) => ({ engine: 'trend', pair: 'BTC/USD', side: 'long', qty: 0.01, entry: 60000,
  exit: 60000 + pnl * 100, reason: 'take profit', fees: 0.5, pnl, opened_t: closed - 3600, closed_t: closed, id: i, ...extra });
const TRADES = [
  trade(1, NOW - 600, 12.5, { reason: EVIL }),
  trade(2, NOW - 3000, -4),
  trade(3, NOW - 5 * 86400, 30, { reason: 'stop' }),
  trade(4, NOW - 6 * 86400, -0.0, { pnl: null, reason: 'Take Profit' }),
];

// Lays `patch` over the engine's real replies of the given route (a function of the reply).
async function overlay(page, path, patch) {
  await page.route((url) => url.pathname === path, async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    await route.fulfill({ status: res.status(), json: patch(body) });
  });
}

async function open(page) {
  await page.goto(`${paper.url}/ui/#token=${encodeURIComponent(paper.token)}`);
  await page.waitForFunction(() => window.qm?.store.connected === true && window.qm.store.status?.ready, null, { timeout: 10000 });
}
// Switches views and waits two frames: Activity's rows are laid out when first on screen.
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
const go = async (page, key) => {
  await page.evaluate((k) => window.qm.switchView(k), key);
  await frames(page);
};
const text = (page, sel) => page.locator(sel).innerText();
const shown = (page) => page.evaluate(() => document.querySelector('.view:not([hidden])').id.slice(5));
const repaint = (page) => page.evaluate(() => window.qm.store.refresh(true));

async function withPage(fn, options = {}) {
  const page = await openPage(browser, options);
  try {
    await fn(page);
    assert.deepEqual(page.problems, []);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
  } finally {
    await page.close();
  }
}

test('the views show what a fresh grid bot serves, and their empty states', () => withPage(async (page) => {
  await open(page);
  const dash = await text(page, '#view-dashboard');
  for (const want of ['Practice mode — play money', 'Account worth', '$1,000.00', 'Simulation account', 'Set up as', 'Grid · 1h candles',
    'No open trades.', 'No closed trades yet.', 'Last checked', 'Last closed candle: BTC/USD', 'PAPER started: grid @ 1h']) {
    assert.ok(dash.includes(want), `Overview lacks ${want}`);
  }
  assert.match(dash, /Open now\n0 \/ 3\n12 orders waiting/);
  assert.match(dash, /Trades it won\n—/);
  assert.equal(await page.inputValue('#dash-fund'), '1000');
  await shot(page, 'read-overview-fresh');

  await go(page, 'positions');
  const pos = await text(page, '#view-positions');
  assert.match(pos, /Resting orders\n12\nIn the simulator/);
  assert.match(pos, /Grid · BTC\/USD\n+10 steps from [\d,.]+ to [\d,.]+ · 0\.\d+ per level/);
  assert.equal(await page.locator('#view-positions .rung').count(), 22);
  // every rung below the price has its resting grid buy, each marked with " ·"
  assert.equal(await page.locator('#view-positions .rung', { hasText: ' ·' }).count(), 12);
  assert.equal(await page.locator('#view-positions .rung').first().getAttribute('title'), 'level 0');
  assert.equal(await page.locator('#view-positions td.mono', { hasText: '—' }).count(), 12);
  await shot(page, 'read-positions-grid', { fullPage: true });

  await go(page, 'trades');
  assert.match(await text(page, '#view-trades'),
    /Closed trades\n0\nFewer than 30 — too few to judge\nNet P&L\n\+\$0\.00\nafter \$0\.00 in fees\nWin rate\n—\n0W · 0L\nPer trade\n—[\s\S]*No closed trades yet\./);

  await go(page, 'activity');
  const act = await text(page, '#view-activity');
  assert.match(act, /Practice run started — a price ladder on BTC\/USD, ETH\/USD, 1h candles, \$1000\.00/);
  assert.match(act, /Set up a 10-rung ladder on BTC\/USD/);
  await shot(page, 'read-activity-fresh');
}));

test('positions, orders, notes and closed trades, with engine text kept as text', () => withPage(async (page) => {
  await overlay(page, '/positions', (b) => ({ ...b, positions: POSITIONS, orders: [...ORDERS, ...b.orders],
    grid: { ...b.grid, 'ETH/USD': { ...b.grid['ETH/USD'], stopped: true } } }));
  await overlay(page, '/trades', () => ({ trades: TRADES, count: 40, net_pnl: -80, wins: 10, losses: 30 }));
  await overlay(page, '/status', (s) => ({ ...s, equity: 895, peak_equity: 1000, open_positions: 3, resting_orders: 1,
    trades: 40, enough_trades: true, paused: true, paused_by_user: false, paused_reason: EVIL, last_error: `boom ${EVIL}` }));
  await open(page);
  const dash = await text(page, '#view-dashboard');
  assert.match(dash, /Paused — no new trades\nThe bot paused itself: <img src=x onerror="window\.pwned=1">\. Open trades still exit/);
  assert.match(dash, /Last pass failed\nboom <img[^\n]*— the bot keeps the last good state/);
  assert.match(dash, /1 order waiting/);
  assert.match(dash, /Below its best\n10\.5%/);
  assert.equal(await page.locator('#view-dashboard .metric-value.neg').count(), 1, '10.5 % is red');
  assert.match(dash, /Equity curve · includes open trades/);
  assert.equal(await page.locator('#view-dashboard img').count(), 0);
  await shot(page, 'read-overview-full', { fullPage: true });

  await go(page, 'positions');
  const rows = await page.locator('#view-positions table').first().locator('tbody tr').allInnerTexts();
  assert.match(rows[0], /DCA BTC\/USD\tlong\t0\.010000\t60,000\.0\t61,000\.0\t\$610\.00\toff\t63,000\.0\t\+\$10\.00\n\+1\.7%/);
  assert.match(rows[0], /\n\t2 extra buys · next at 101\.50$/);
  assert.match(rows[1], /2,800\.0 trail\t—\t-\$50\.00\n-3\.3%[\s\S]*25 bars\n\tlevel 3 · trail armed$/);
  assert.match(rows[2], /<img src=x/);
  const orders = await page.locator('#view-positions table').nth(1).locator('tbody tr').allInnerTexts();
  assert.match(orders[0], /^Exit\tSOL\/USD\tsell\t3\.0000\tmarket\t.+\tOQCLML-BW3P3-BUCMWZ$/);
  assert.match(orders[1], /^weird_purpose\tSOL\/USD\tsell\t3\.0000\t95\.00\t—\t—$/);
  assert.match(await text(page, '#view-positions'), /Grid · ETH\/USD · halted — price fell under the range/);
  assert.match(await text(page, '#view-positions'), /In trades\n\$2,071\.00\n-\$41\.00 unrealized/);
  await shot(page, 'read-positions-full', { fullPage: true });

  await go(page, 'trades');
  const tr = await text(page, '#view-trades');
  assert.match(tr, /Closed trades\n40\nEnough to start judging\nNet P&L\n-\$80\.00\nafter \$2\.00 in fees\nWin rate\n25%\n10W · 30L\nPer trade\n-\$2\.00/);
  const trows = await page.locator('#view-trades tbody tr').allInnerTexts();
  assert.match(trows[0], /<img src=x[^\t]*\t\$0\.50\t\+\$12\.50\t1h 0m\t/);
  assert.match(trows[3], /Take profit\t\$0\.50\t\+\$0\.00/);
  const reasonCell = page.locator('#view-trades tbody tr').first().locator('td').nth(5);
  assert.equal(await reasonCell.innerText(), EVIL);
  await shot(page, 'read-trades-full', { fullPage: true });
}));

test('the chart window counts only the trades inside it; drawdown of 10.0 % is not red', () => withPage(async (page) => {
  await overlay(page, '/trades', () => ({ trades: TRADES, count: 4, net_pnl: 38.5, wins: 2, losses: 2 }));
  await overlay(page, '/status', (s) => ({ ...s, equity: 900, peak_equity: 1000, trades: 4 }));
  await overlay(page, '/equity', (q) => ({ ...q, equity: [[NOW - 7 * 86400, 1000], [NOW - 86400 * 2, 1040], [NOW - 3000, 1030], [NOW - 60, 1038.5]] }));
  await open(page);
  const made = () => text(page, '#view-dashboard .stats .stat:nth-child(3)');
  assert.equal(await made(), 'Made so far\n+$38.50\n4 finished · $2.00 paid in fees');
  assert.equal(await page.locator('#view-dashboard .metric-value.neg').count(), 0, '10.0 % is not red');
  await page.click('#view-dashboard [data-range-key="1d"]');
  assert.equal(await made(), 'Made so far\n+$8.50\n2 finished · $1.00 paid in fees');
  assert.equal(await text(page, '#view-dashboard .stats .stat:nth-child(4)'), 'Trades it won\n50%\n1 won · 1 lost');
  assert.equal(await page.evaluate(() => localStorage.getItem('qm.equityRange')), '"1d"');
  assert.equal(await page.locator('#view-dashboard .range-pill.on').innerText(), '1D');
  assert.equal(await page.locator('#view-dashboard .chart-svg path').count() > 0, true);
  await shot(page, 'read-overview-1d');
  await page.click('#view-dashboard [data-range-key="1m"]');
  assert.match(await made(), /4 finished/);
}));

test('the notices for small accounts and few trades', () => withPage(async (page) => {
  let status = {};
  let config = {};
  let minBalance = null;
  await overlay(page, '/status', (s) => ({ ...s, ...status }));
  await overlay(page, '/config', (c) => ({ ...c, config: { ...c.config, ...config }, min_balance: minBalance }));
  await open(page);
  const titles = () => page.locator('#view-dashboard .notice-title').allInnerTexts();
  const cases = [
    [{ engine: 'dca', equity: 100, trades: 1, enough_trades: false }, { dca_base_pct: 0.02 }, { usd: 500, how: 'x' },
      ['Each buy is too small to place', 'Only 1 closed trade'], /a buy would be about \$2\.00/],
    [{ engine: 'grid', equity: 100, trades: 2 }, {}, { usd: 500, how: 'ten rungs of $50' },
      ['Small account for these settings', 'Only 2 closed trades'], /work from about \$500 \(ten rungs of \$50\)\. With \$100\.00/],
    [{ engine: 'trend', equity: 100, trades: 0 }, { sizing_mode: 'fixed_usd', position_usd: 5 }, { usd: 500, how: 'x' }, [], null],
    [{ engine: 'trend', equity: 100 }, { sizing_mode: 'fixed_pct', position_pct: 0.04 }, null, ['Each buy is too small to place'], /about \$4\.00/],
  ];
  for (const [st, cfg, est, want, body] of cases) {
    [status, config, minBalance] = [st, cfg, est];
    await repaint(page);
    assert.deepEqual(await titles(), want, JSON.stringify(st));
    if (body) assert.match(await text(page, '#view-dashboard'), body);
  }
}));

test('a waiting bot points to the view that fixes it', () => withPage(async (page) => {
  let problem = 'The live bot is waiting for your Kraken key. Add it under Kraken connection.';
  await overlay(page, '/status', (s) => ({ ...s, ready: false, waiting: true, startup_problem: problem }));
  await page.goto(`${paper.url}/ui/#token=${encodeURIComponent(paper.token)}`);
  await page.locator('#view-dashboard [data-goto]').waitFor();
  assert.match(await text(page, '#view-dashboard'), /Waiting to start\nThe live bot is waiting for your Kraken key\.[^\n]*\nNothing is being bought or sold while it waits\.\nOpen Kraken connection/);
  await page.click('#view-dashboard [data-goto]');
  assert.equal(await shown(page), 'setup');
  problem = 'Set a kraken key budget first.';
  await go(page, 'dashboard');
  await repaint(page);
  assert.equal(await page.locator('#view-dashboard [data-goto]').innerText(), 'Open Controls');
  await page.click('#view-dashboard [data-goto]');
  assert.equal(await shown(page), 'controls');
  await go(page, 'positions');
  assert.equal(await text(page, '#view-positions'), 'Waiting for the bot…');
}));

test('Activity: search, hiding the skips and the raw lines survive repaints', () => withPage(async (page) => {
  const lines = [
    '2026-09-16 14:00 skip long BTC/USD: max positions',
    '2026-09-16 14:00 skip long ETH/USD: max positions',
    '2026-09-16 13:00 skip long BTC/USD: max positions',
    '2026-09-16 12:00 CLOSE long SOL/USD qty=1.000000 @ 100.00 pnl=-12.50 (stop)',
    `2026-09-16 11:00 OPEN long SOL/USD qty=1.000000 @ 110.00 stop=100.0 tp=None [dip]`,
    `2026-09-16 10:00 something "new" ${EVIL}`,
  ];
  await overlay(page, '/events', () => ({ events: lines.map((msg, id) => ({ id, msg })) }));
  await open(page);
  await go(page, 'activity');
  const count = () => text(page, '#view-activity .act-count');
  assert.equal(await count(), '4 of 4');
  assert.match(await text(page, '#view-activity .act-list'),
    /Sep 16 – Sep 16\nLooked at BTC\/USD, ETH\/USD and did not buy — it already has as many trades open as you allow \(3 checks, same reason throughout\)/);
  assert.equal(await page.locator('#view-activity .act-row').last().getAttribute('title'), lines[5]);
  assert.equal(await page.locator('#view-activity .act-row').last().locator('.act-text').innerText(), lines[5].slice(17));
  await shot(page, 'read-activity');

  await page.click('#act-search');
  await page.keyboard.type('SOL');
  assert.equal(await count(), '2 of 4');
  await repaint(page);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'act-search');
  assert.equal(await page.inputValue('#act-search'), 'SOL');
  await page.fill('#act-search', '"new" <img');
  assert.equal(await count(), '1 of 4');
  await page.fill('#act-search', '');

  await page.click('[data-act="skips"]');
  assert.equal(await count(), '3 of 4');
  assert.match(await page.locator('[data-act="skips"]').getAttribute('class'), /\bon\b/);
  await page.click('[data-act="raw"]');
  assert.equal(await page.locator('#view-activity .act-raw').count(), 3);
  await go(page, 'dashboard');
  await go(page, 'activity');
  assert.deepEqual([await count(), await page.locator('#view-activity .act-raw').count()], ['3 of 4', 3]);
  await page.fill('#act-search', 'zzz');
  assert.match(await text(page, '#view-activity .act-list'), /^Nothing yet\. The bot writes a line here/);
  await page.fill('#act-search', '');
  await page.click('[data-act="raw"]');
  await page.click('[data-act="skips"]');

  // Later replies repaint only the rows that changed, and end as a full rebuild would.
  const same = await page.evaluate((lines) => {
    const s = qm.store;
    s.stop();
    s._stopping = true;
    const list = document.querySelector('#view-activity .act-list');
    const replies = [
      ['2026-09-16 15:00 skip long SOL/USD: max positions', ...lines],
      ['2026-09-16 16:00 PAUSED: 4 losing trades in a row', '2026-09-16 15:00 skip long SOL/USD: max positions', ...lines.slice(0, -1)],
      ['2026-09-16 17:00 resumed by hand', ...lines.slice(2)],
      [],
      lines,
    ];
    return replies.map((reply) => {
      s.events = reply.map((msg) => ({ msg }));
      s.emit();
      const painted = list.innerHTML;
      list._marks = null;
      s.events = [...s.events];
      s.emit();
      return painted === list.innerHTML;
    });
  }, lines);
  assert.deepEqual(same, [true, true, true, true, true]);
}));

test('Start again: refuses a bad amount, and its message outlives the reset\'s repaints', () => withPage(async (page) => {
  await open(page);
  await page.fill('#dash-fund', '0');
  await page.click('[data-dash="reset"]');
  assert.equal(await text(page, '#view-dashboard .fund-msg'), 'Enter a starting amount above zero first.');
  assert.equal(await page.locator('.modal').isVisible(), false);
  await page.fill('#dash-fund', '2000');
  await page.click('[data-dash="reset"]');
  assert.match(await text(page, '.modal-title'), /^Start again with \$2,000\.00 of play money\?$/);
  let letGo;
  const held = new Promise((r) => { letGo = r; });
  await page.route('**/reset', async (route) => { await held; await route.continue(); });
  await page.click('.modal-buttons .btn-danger');
  await page.waitForFunction(() => document.querySelector('#view-dashboard .fund-msg')?.textContent === 'Resetting…');
  assert.equal(await page.locator('[data-dash="reset"]').isDisabled(), true);
  letGo();
  await page.waitForFunction(() => document.querySelector('#view-dashboard .fund-msg')?.textContent === 'Simulation reset to $2,000.00.');
  await repaint(page);
  await repaint(page);
  assert.equal(await text(page, '#view-dashboard .fund-msg'), 'Simulation reset to $2,000.00.');
  assert.equal(await page.locator('[data-dash="reset"]').isDisabled(), false);
  assert.equal(await page.inputValue('#dash-fund'), '2000');
}));

test('the log follows new lines, keeps the newest reply, pauses, and stops polling when left', () => withPage(async (page) => {
  await page.clock.install();
  await open(page);
  const asked = [];
  page.on('request', (r) => { if (r.url().includes('/logs?lines=400')) asked.push(r.url()); });
  await go(page, 'logs');
  await go(page, 'logs');
  await page.waitForFunction(() => /\d+ lines · .*quillmoor_paper\.log/.test(document.querySelector('#view-logs .log-meta').textContent));
  assert.equal(asked.length, 2);
  await page.evaluate(() => window.qm.store.api.pause());
  await page.clock.runFor(3000);
  await page.waitForFunction(() => document.querySelector('#view-logs .log-text').textContent.includes('PAUSED by you'));
  assert.equal(asked.length, 3, 'one timer after two visits');
  await shot(page, 'read-log');

  await page.fill('#log-filter', 'paused by');
  assert.match(await text(page, '#view-logs .log-meta'), /^1 lines · /);
  await page.fill('#log-filter', '');

  await page.click('[data-log="pause"]');
  const before = await text(page, '#view-logs .log-text');
  await page.evaluate(() => window.qm.store.api.resume());
  await page.clock.runFor(6000);
  assert.equal(await text(page, '#view-logs .log-text'), before);
  await page.click('[data-log="pause"]');

  // An older reply that arrives after a newer one is dropped.
  let releaseOld;
  const old = new Promise((r) => { releaseOld = r; });
  let n = 0;
  await page.route('**/logs?*', async (route) => {
    n += 1;
    if (n === 1) {
      await old;
      await route.fulfill({ json: { path: '/x/old.log', lines: ['old'] } });
    } else {
      await route.fulfill({ json: { path: '/x/new.log', lines: ['new'] } });
    }
  });
  await page.clock.runFor(3000);
  await page.clock.runFor(3000);
  await page.waitForFunction(() => document.querySelector('#view-logs .log-text').textContent === 'new');
  releaseOld();
  await page.waitForTimeout(200);
  assert.equal(await text(page, '#view-logs .log-text'), 'new');

  const polls = asked.length;
  await go(page, 'dashboard');
  await page.clock.runFor(10000);
  assert.equal(asked.length, polls, 'no polling once left');
  await page.unroute('**/logs?*');
  await page.route('**/logs?*', (route) => route.fulfill({ status: 503, json: { error: 'engine not running' } }));
  await go(page, 'logs');
  await page.waitForFunction(() => document.querySelector('#view-logs .log-text').textContent === '(could not read the log: engine not running)');
  assert.equal(await text(page, '#view-logs .log-meta'), '');
  assert.equal(await page.locator('#err-banner').isVisible(), false);
}));

test('phone layout of each view', () => withPage(async (page) => {
  await overlay(page, '/positions', (b) => ({ ...b, positions: POSITIONS.slice(0, 2) }));
  await overlay(page, '/trades', () => ({ trades: TRADES.slice(1), count: 3, net_pnl: 26, wins: 1, losses: 2 }));
  await open(page);
  for (const view of ['dashboard', 'positions', 'trades', 'activity', 'logs']) {
    await go(page, view);
    if (view === 'logs') await page.waitForFunction(() => document.querySelector('#view-logs .log-meta').textContent !== '');
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 390, `${view} is wider than the phone: ${width}`);
    await shot(page, `read-phone-${view}`, { fullPage: true });
  }
}, { viewport: { width: 390, height: 844 } }));
