// The Backtest view: replays the bot's settings, a preset or the unsent changes from
// Controls over past or made-up prices through the engine, and shows the warnings first,
// then the numbers, the equity curve, the full report and every trade.

import { store, TOPICS, TEST_PRICES } from '../state.js';
import { paint } from '../paint.js';
import { renderEquityChart } from '../chart.js';
import { html, money, signedMoney, pct, cls, price, qty, shortDate, reasonLabel, engineLabel, $ } from '../util.js';

const DEFAULT_BARS = 2500;
const MIN_BARS = 300;
const MAX_BARS = 20000;
const FAILED = 'The backtest failed.';

// What the view holds between paints: the form as filled in, the settings handed over from
// Controls, whether to run at the next paint, the run out and its answer or error, and the
// element it paints into. `reset` starts the view afresh.
const fresh = () => ({
  form: { source: 'stored', choice: '__current', regime: '', bars: DEFAULT_BARS, money: null },
  draft: null,
  autoRun: false,
  running: false,
  result: null,
  error: null,
  container: null,
});
const state = { ...fresh(), reset: () => Object.assign(state, fresh()) };

const REGIMES = [
  ['', 'A bit of everything'],
  ['up', 'Rising'],
  ['down', 'Falling'],
  ['chop', 'Going nowhere'],
  ['crash', 'Crashing'],
  ['pump', 'Spiking up'],
];

const MARKETS = [
  ['up', 'Rising'],
  ['range', 'Going nowhere'],
  ['down', 'Falling'],
  ['warmup', 'Starting up'],
  ['unknown', 'Unclear'],
];

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const positive = (v) => typeof v === 'number' && Number.isFinite(v) && v > 0;
const moneyKey = () => (store.isSimBot ? 'sim_start_balance' : 'live_budget_usd');

export function startingMoney() {
  if (positive(state.form.money)) return state.form.money;
  if (positive(store.status?.equity)) return store.status.equity;
  const saved = store.config?.[moneyKey()];
  return positive(saved) ? saved : 1000;
}

// Reads the candle box: anything that is not a whole number runs the default, and the
// count stays within what the box offers.
export function readBars(text) {
  const s = String(text ?? '').trim();
  const n = Number(s);
  if (s === '' || !Number.isInteger(n)) return DEFAULT_BARS;
  return Math.min(MAX_BARS, Math.max(MIN_BARS, n));
}

// The request body for the form as it stands.
export function backtestBody() {
  const body = { source: state.form.source, set: { sim_start_balance: startingMoney() } };
  const saved = isObject(store.config) ? store.config : {};
  if (state.form.choice === '__current') body.config = saved;
  else if (state.form.choice === '__draft') body.config = state.draft ?? {};
  else {
    body.preset = state.form.choice;
    for (const k of ['pairs', 'fee_tier', 'maker_fee_pct', 'taker_fee_pct']) {
      if (k in saved) body.set[k] = saved[k];
    }
  }
  if (state.form.source === 'synthetic') {
    body.bars = state.form.bars;
    if (state.form.regime !== '') body.regime = state.form.regime;
  }
  return body;
}

// Takes the unsent settings of Controls and runs them here at once. Draft bookkeeping
// (entries whose names begin with "_") stays behind.
export function testDraftSettings(settings) {
  const copy = JSON.parse(JSON.stringify(isObject(settings) ? settings : {}));
  for (const k of Object.keys(copy)) if (k.startsWith('_')) delete copy[k];
  state.draft = copy;
  state.form.choice = '__draft';
  state.form.source = 'stored';
  const key = moneyKey();
  if (positive(copy[key]) && copy[key] !== store.config?.[key]) state.form.money = copy[key];
  state.result = null;
  state.error = null;
  state.autoRun = true;
  document.dispatchEvent(new CustomEvent('qm:goto', { detail: 'simulation' }));
}
store.on(TOPICS.testSettings, testDraftSettings);

export function renderSimulation(el) {
  state.container = el;
  paintView();
  if (state.autoRun) {
    state.autoRun = false;
    run();
  }
}

async function run() {
  if (state.running) return;
  state.running = true;
  state.error = null;
  paintView();
  const gen = store._gen; // a bot switch while the run is out drops its answer
  try {
    const answer = await store.api.backtest(backtestBody());
    if (store._gen === gen) state.result = answer;
  } catch (e) {
    if (store._gen === gen) {
      state.error = e?.message || FAILED;
      state.result = null;
    }
  } finally {
    state.running = false;
    paintView();
  }
}

// ---- Painting --------------------------------------------------------------------------

// A warning's leading signs and the blanks after them.
export function warningText(w) {
  return String(w ?? '').replace(/^[\u26A0\uFE0F\u23F8]+\s*/u, '');
}

function coinsText() {
  const pairs = Array.isArray(store.config?.pairs) ? store.config.pairs : [];
  return pairs.length ? pairs.map((p) => String(p).replace('/USD', '')).join(', ') : 'your coins';
}

function settingsOptions() {
  const opts = [];
  if (state.draft) opts.push(['__draft', 'Your unsent changes from Controls']);
  opts.push(['__current', 'The bot\'s current settings']);
  const p = store.presets;
  const order = Array.isArray(p?.order) ? p.order : [];
  for (const key of order) {
    const preset = p.presets?.[key];
    if (!isObject(preset)) continue;
    opts.push([key, `${preset.name ?? key} · ${preset.fields?.timeframe ?? 'any'}`]);
  }
  return opts.map(([v, label]) => html`<option value="${v}"${v === state.form.choice ? html` selected` : ''}>${label}</option>`);
}

function formCard() {
  const synthetic = state.form.source === 'synthetic';
  return html`<div class="card">
<h3>Run a test</h3>
<p class="help">${store.testMarket ? `This bot's stored prices are ${TEST_PRICES}, not what happened on Kraken` : 'Real prices are what actually happened on Kraken'}: the last 720 candles at the candle size being tested, on the bot's own coins (${coinsText()}). The first test at a new candle size downloads them, which takes a few seconds. A made-up market is random noise: it checks that the machinery works and says nothing about whether a strategy is any good.</p>
<div class="sim-form">
<label class="field"><span>Settings</span><select id="sim-choice">${settingsOptions()}</select></label>
<label class="field wide"><span>Which prices</span><select id="sim-source">
<option value="stored"${synthetic ? '' : html` selected`}>${store.testMarket ? 'Made-up prices from the test exchange' : 'Real prices from Kraken'}</option>
<option value="synthetic"${synthetic ? html` selected` : ''}>A made-up market (checks the machinery only)</option>
</select></label>
${synthetic
    ? html`<label class="field"><span>What kind of market</span><select id="sim-regime">${REGIMES.map(
      ([v, label]) => html`<option value="${v}"${v === state.form.regime ? html` selected` : ''}>${label}</option>`,
    )}</select></label>
<label class="field"><span>How many candles</span><input id="sim-bars" type="number" min="${MIN_BARS}" max="${MAX_BARS}" step="100" value="${state.form.bars}"></label>`
    : ''}
<label class="field"><span>Starting money</span><input id="sim-money" type="number" min="1" step="10" value="${Math.round(startingMoney())}"></label>
</div>
<div class="row-buttons"><button type="button" class="btn btn-primary" id="sim-run"${state.running ? html` disabled` : ''}>${state.running ? 'Running…' : 'Run the test'}</button></div>
${state.error ? html`<div class="notice notice-red sim-error" id="sim-error">${state.error}</div>` : ''}
</div>`;
}

function warningsCard(r) {
  const warnings = Array.isArray(r.warnings) ? r.warnings : [];
  if (warnings.length === 0) {
    return html`<div class="notice notice-plain" id="sim-warnings">No warnings from this run — ${r.stats?.trades ?? 0} trades over ${r.label ?? ''}.</div>`;
  }
  return html`<div class="card" id="sim-warnings"><h3>Read these before the numbers</h3>${warnings.map(
    (w) => html`<div class="notice ${String(w).startsWith('⏸') ? 'notice-amber' : 'notice-red'}">${warningText(w)}</div>`,
  )}</div>`;
}

function stat(title, value, line, tone) {
  return html`<div class="card stat"><span class="stat-title">${title}</span><b class="stat-value ${tone}">${value}</b><span class="stat-line">${line}</span></div>`;
}

function statCards(r) {
  const s = isObject(r.stats) ? r.stats : {};
  const n = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  const pf = s.profit_factor === null ? '∞' : n(s.profit_factor).toFixed(2);
  const feesRed = n(s.trades) > 0 && n(s.fees) > Math.max(n(s.net_pnl), 0);
  return html`<div class="stat-grid" id="sim-stats">
${stat('Result', pct(n(s.return)), `${money(s.start, 0)} → ${money(s.end, 0)}`, cls(n(s.return)))}
${stat('Trades', String(n(s.trades)), `won ${pct(n(s.win_rate), 0)} of them · held ${Math.round(n(s.avg_hold_h))}h each`, '')}
${stat('Won vs lost', pf, 'Everything won ÷ everything lost. Over 1 is good.', '')}
${stat('Worst drop', pct(n(s.max_drawdown)), 'Biggest fall from a high point', n(s.max_drawdown) > 0.2 ? 'neg' : '')}
${stat('Paid in fees', money(s.fees), `${pct(n(s.fees_pct_of_start))} of what it started with`, feesRed ? 'neg' : '')}
</div>`;
}

function equityCard(r) {
  const cfg = isObject(r.config) ? r.config : {};
  const be = typeof r.breakeven_move === 'number' ? pct(r.breakeven_move, 2) : '—';
  return html`<div class="card"><h3>Equity · ${r.label ?? ''} · ${engineLabel(cfg.entry_engine)} @ ${cfg.timeframe ?? '—'} · break-even ${be}</h3><div class="sim-chart" id="sim-chart"></div></div>`;
}

function partRow(label, part, bold = false) {
  const p = isObject(part) ? part : {};
  const row = html`<td>${label}</td><td>${p.trades ?? 0}</td><td>${pct(p.win_rate ?? 0, 0)}</td><td class="${cls(p.net_pnl)}">${signedMoney(p.net_pnl)}</td>`;
  return bold ? html`<tr class="strong">${row}</tr>` : html`<tr>${row}</tr>`;
}

function partsCard(r) {
  if (!isObject(r.by_regime) && !isObject(r.holdout)) return '';
  const regimes = isObject(r.by_regime) ? r.by_regime : {};
  const rows = MARKETS.filter(([k]) => isObject(regimes[k]) && regimes[k].trades > 0).map(([k, label]) => partRow(label, regimes[k]));
  const h = isObject(r.holdout) ? r.holdout : {};
  return html`<div class="card" id="sim-parts"><h3>The parts that matter most</h3><div class="sim-columns">
<div><p class="help">How it did in each kind of market</p>${rows.length
    ? html`<table class="sim-table"><thead><tr><th>Market</th><th>Trades</th><th>Won</th><th>Result</th></tr></thead><tbody>${rows}</tbody></table>`
    : html`<p class="muted">No trades.</p>`}</div>
<div><p class="help">Held-back check — if the last quarter is much worse, the settings were tuned to the past</p>
<table class="sim-table"><thead><tr><th>Period</th><th>Trades</th><th>Won</th><th>Result</th></tr></thead><tbody>
${partRow('First three quarters', h.in_sample)}${partRow('Last quarter (held back)', h.out_of_sample, true)}</tbody></table></div>
</div></div>`;
}

function reportCard(r) {
  const missing = Array.isArray(r.missing) ? r.missing : [];
  return html`<div class="card"><h3>The full report (this is what the terminal prints)</h3><pre class="sim-report" id="sim-report">${r.report ?? ''}</pre>${missing.length
    ? html`<p class="help" id="sim-missing">Skipped (not enough stored candles): ${missing.map((m) => `${m?.pair} (${m?.have})`).join(', ')}</p>`
    : ''}</div>`;
}

function tradesCard(r) {
  const trades = Array.isArray(r.trades) ? r.trades : [];
  const rows = trades.map(
    (t) => html`<tr><td><span class="tag">${engineLabel(t.engine)}</span> ${t.pair}</td><td>${t.side}</td><td>${qty(t.qty)}</td><td>${price(t.entry)}</td><td>${price(t.exit)}</td><td>${reasonLabel(t.reason)}</td><td>${money(t.fees)}</td><td class="${cls(t.pnl)}">${signedMoney(t.pnl)}</td><td>${shortDate(t.opened_t)}</td><td>${shortDate(t.closed_t)}</td></tr>`,
  );
  return html`<div class="card" id="sim-trades"><h3>Every trade it would have made (${trades.length})</h3>${trades.length
    ? html`<div class="table-wrap sim-trades-box"><table class="sim-table"><thead><tr><th>Coin</th><th>Side</th><th>Size</th><th>Entry</th><th>Exit</th><th>Why it sold</th><th>Fees</th><th>P&amp;L</th><th>Opened</th><th>Closed</th></tr></thead><tbody>${rows}</tbody></table></div>`
    : html`<p class="muted">No trades in this run.</p>`}</div>`;
}

function resultCards(r) {
  return html`${warningsCard(r)}${statCards(r)}${equityCard(r)}${partsCard(r)}${reportCard(r)}${tradesCard(r)}`;
}

function paintView() {
  const el = state.container;
  if (!el) return;
  paint(el, html`<div class="sim">
<p class="intro">Replay a strategy over past prices before it trades real money. Read the warnings before the numbers: a good-looking result over a few months proves little.</p>
${formCard()}
${state.result ? resultCards(state.result) : html`<p class="muted" id="sim-empty">Results appear here — a few months of prices takes under a second.</p>`}
</div>`);
  if (state.result) {
    const start = typeof state.result.stats?.start === 'number' ? state.result.stats.start : 0;
    const points = (Array.isArray(state.result.equity) ? state.result.equity : [])
      .filter((p) => Array.isArray(p) && typeof p[0] === 'number' && typeof p[1] === 'number')
      .map(([t, v]) => ({ t, v: v - start, live: false }));
    renderEquityChart($('#sim-chart', el), points);
  }
  $('#sim-run', el).addEventListener('click', run);
  $('#sim-choice', el).addEventListener('change', (e) => { state.form.choice = e.target.value; });
  $('#sim-source', el).addEventListener('change', (e) => {
    state.form.source = e.target.value === 'synthetic' ? 'synthetic' : 'stored';
    paintView();
  });
  $('#sim-regime', el)?.addEventListener('change', (e) => { state.form.regime = e.target.value; });
  $('#sim-bars', el)?.addEventListener('change', (e) => { state.form.bars = readBars(e.target.value); });
  $('#sim-money', el).addEventListener('change', (e) => {
    const v = Number(e.target.value);
    state.form.money = Number.isFinite(v) && v > 0 ? v : null;
    paintView();
  });
}
