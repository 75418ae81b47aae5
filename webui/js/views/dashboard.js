// The Overview: whether the selected bot runs, the notices that stop it trading, five
// headline numbers, the account with the simulation's fund row, the equity curve with its
// ranges, what it holds, what it sold lately and its latest raw event lines.

import { store, TEST_PRICES } from '../state.js';
import { paint } from '../paint.js';
import {
  html, money, signedMoney, pct, signedPct, cls, price, qty, ago, until, shortDate, engineLabel, reasonLabel,
} from '../util.js';
import { renderEquityChart } from '../chart.js';
import { confirmModal } from '../modal.js';

export const RANGES = [['all', 'All'], ['1d', '1D'], ['1w', '1W'], ['1m', '1M']];

// What the view holds between paints: the Start again action and its message, which
// outlives the repaints caused by the reset itself and is shown for FUND_MSG_MS after the
// action ends. `reset` starts the view afresh.
const fresh = () => ({ busy: false, msg: '', kind: '', at: 0 });
const fund = { ...fresh(), reset: () => Object.assign(fund, fresh()) };
const FUND_MSG_MS = 30000;

const nowSecs = () => store.now() / 1000;
const n0 = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
// Green or red by sign; zero stays plain.
const signCls = (v) => (n0(v) > 0 ? 'pos' : n0(v) < 0 ? 'neg' : '');

// The rough cost of one opening buy under the served settings, or null when unknown.
export function firstBuySize(status, cfg) {
  if (!cfg || !status || !(n0(status.equity) > 0)) return null;
  const equity = status.equity;
  if (status.engine === 'dca') return equity * n0(cfg.dca_base_pct);
  if (status.engine === 'grid') return null;
  if (cfg.sizing_mode === 'fixed_usd') return n0(cfg.position_usd);
  if (cfg.sizing_mode === 'fixed_pct') return equity * n0(cfg.position_pct);
  return null;
}

export function drawdown(status) {
  const peak = status?.peak_equity;
  if (!isNum(peak) || peak === 0) return 0;
  return Math.max(0, 1 - n0(status.equity) / peak);
}

const notice = (style, title, body) => html`<div class="notice notice-${style}"><div class="notice-title">${title}</div><div>${body}</div></div>`;

function notices(s) {
  const sim = store.isSimBot;
  const raise = sim ? 'the practice balance' : 'the budget';
  const out = [];
  if (s.paused) {
    const why = s.paused_by_user ? 'You paused new trades.' : `The bot paused itself: ${s.paused_reason ?? ''}.`;
    out.push(notice('amber', 'Paused — no new trades', html`${why} Open trades still exit on their stop, target or time limit.
      <div class="notice-actions"><button type="button" class="btn btn-green" data-dash="resume">Resume</button></div>`));
  }
  if (s.last_error) {
    out.push(notice('red', 'Last pass failed', html`${s.last_error} — the bot keeps the last good state and retries every minute.`));
  }
  if (!sim && n0(s.equity) <= 0 && n0(s.start) <= 0) {
    out.push(notice('red', 'No live budget', 'Before it can place an order, set an amount under Controls → Costs and orders → Real money the bot may use.'));
  }
  const size = firstBuySize(s, store.config);
  const est = store.schema?.min_balance;
  if (size !== null && size < 5) {
    out.push(notice('amber', 'Each buy is too small to place',
      `With ${money(s.equity)} and these settings, a buy would be about ${money(size)}. Kraken won't take an order under roughly $5 (more for some coins), so the bot skips every one — it will never buy. Raise ${raise} or the buy size in Controls.`));
  } else if (size === null && isNum(est?.usd) && n0(s.equity) > 0 && s.equity < est.usd) {
    out.push(notice('amber', 'Small account for these settings',
      html`These settings work from about ${money(est.usd, 0)} (${est.how ?? ''}). With ${money(s.equity)}, buys come out under Kraken's roughly $5 minimum and get skipped. Raise ${raise}, or set a fixed dollar amount per trade in Controls.`));
  }
  const n = n0(s.trades);
  if (n > 0 && !s.enough_trades) {
    out.push(notice('plain', `Only ${n} closed trade${n === 1 ? '' : 's'}`,
      'Far too few to tell you anything. A good or bad run of five is pure chance — the numbers below only start to mean something past 30.'));
  }
  return out;
}

const stat = (label, value, line, colour = '') => html`<div class="stat"><div class="stat-label">${label}</div><div class="stat-value ${colour}">${value}</div><div class="stat-line">${line}</div></div>`;

function stats(s) {
  const w = store.tradeStats();
  const ret = n0(s.return_pct);
  const orders = n0(s.resting_orders);
  return html`<div class="stats">
    ${stat('Account worth', money(s.equity), `${signedPct(ret)} since it started`, signCls(ret))}
    ${stat('Not invested', money(s.cash), store.isSimBot ? 'Play money sitting idle' : 'Budget not currently in a trade')}
    ${stat('Made so far', signedMoney(w.realized), `${w.count} finished · ${money(w.fees)} paid in fees`, signCls(w.realized))}
    ${stat('Trades it won', n0(s.trades) === 0 ? '—' : `${Math.round(w.winRate * 100)}%`, `${w.wins} won · ${w.losses} lost`)}
    ${stat('Open now', `${n0(s.open_positions)} / ${isNum(s.max_positions) ? s.max_positions : '—'}`, `${orders} order${orders === 1 ? '' : 's'} waiting`)}
  </div>`;
}

function account(s) {
  const sim = store.isSimBot;
  const dd = drawdown(s);
  const metric = (label, value, colour = '') => html`<div class="metric"><div class="stat-label">${label}</div><div class="metric-value ${colour}">${value}</div></div>`;
  const help = sim
    ? `Play money on ${store.testMarket ? TEST_PRICES : 'real Kraken prices'} and real fees — nothing here touches your account. Start again wipes the slate with a new amount; the old run is kept on disk.`
    : 'The bot only ever uses the budget you set, never your whole Kraken balance. “A trade must move” is how far the price has to go to cover the fees in and out.';
  const start = Math.round(n0(s.start));
  const fundRow = sim
    ? html`<div class="fund-row"><span class="fund-prefix">$</span><input id="dash-fund" type="number" step="100" min="1" value="${start === 0 ? 1000 : start}">
      <button type="button" class="btn btn-amber" data-dash="reset"${fund.busy ? ' disabled' : ''}>Start again</button></div>
      <div class="fund-msg ${fund.kind}">${fund.busy || store.now() - fund.at < FUND_MSG_MS ? fund.msg : ''}</div>`
    : '';
  return html`<div class="card">
    <h2 class="card-title">${sim ? 'Simulation account' : 'Live account'}</h2>
    <div class="metrics">
      ${metric(sim ? 'Started with' : 'Real money budget', money(s.start))}
      ${metric('Tied up in trades', money(Math.max(0, n0(s.equity) - n0(s.cash))))}
      ${metric('Paid to Kraken', money(s.fees_paid))}
      ${metric('Below its best', pct(dd, 1), dd > 0.1 ? 'neg' : '')}
      ${metric('A trade must move', pct(s.breakeven_move, 2))}
      ${metric('Set up as', `${engineLabel(s.engine)} · ${s.timeframe ?? '—'} candles`)}
    </div>
    <p class="help">${help}</p>
    ${fundRow}
  </div>`;
}

function equityCard() {
  const open = store.positions.length > 0;
  return html`<div class="card">
    <div class="card-head"><h2 class="card-title">Equity curve${open ? html` <span class="muted">· includes open trades</span>` : ''}</h2>
      <div class="pills">${RANGES.map(([key, label]) => html`<button type="button" class="pill range-pill${store.equityRange === key ? ' on' : ''}" data-range-key="${key}">${label}</button>`)}</div>
    </div>
    <div class="dash-chart"></div>
  </div>`;
}

const sideTag = (side, positive) => html`<span class="tag ${side === positive ? 'tag-pos' : 'tag-neg'}">${side ?? '—'}</span>`;
const coin = (p) => html`<span class="tag">${engineLabel(p.engine)}</span> ${p.pair ?? '—'}`;

function holdings() {
  const list = store.positions;
  if (!list.length) return html`<p class="empty">No open trades.</p>`;
  const now = nowSecs();
  return html`<div class="table-wrap"><table class="tbl"><thead><tr><th>Coin</th><th>Side</th><th>Size</th><th>Entry</th><th>Now</th><th>Stop</th><th>Target</th><th>P&amp;L</th><th>Held</th></tr></thead><tbody>
    ${list.map((p) => html`<tr><td>${coin(p)}</td><td>${sideTag(p.side, 'long')}</td><td>${qty(p.qty)}</td><td>${price(p.entry)}</td>
      <td class="hl">${price(p.price)}</td><td>${isNum(p.stop) ? price(p.stop) : 'off'}</td><td>${isNum(p.tp) ? price(p.tp) : '—'}</td>
      <td class="${cls(p.unrealized)}">${signedMoney(p.unrealized)} ${signedPct(p.unrealized_pct, 1)}</td><td>${isNum(p.opened_t) ? ago(now - p.opened_t) : '—'}</td></tr>`)}
  </tbody></table></div>`;
}

function recent() {
  const list = store.trades.slice(0, 10);
  if (!list.length) return html`<p class="empty">No closed trades yet.</p>`;
  return html`<div class="table-wrap"><table class="tbl"><thead><tr><th>Coin</th><th>Side</th><th>Entry</th><th>Exit</th><th>Why it sold</th><th>P&amp;L</th><th>Closed</th></tr></thead><tbody>
    ${list.map((t) => html`<tr><td>${coin(t)}</td><td>${sideTag(t.side, 'long')}</td><td>${price(t.entry)}</td><td>${price(t.exit)}</td>
      <td>${reasonLabel(t.reason)}</td><td class="${cls(n0(t.pnl))}">${signedMoney(n0(t.pnl))}</td><td>${isNum(t.closed_t) ? shortDate(t.closed_t) : '—'}</td></tr>`)}
  </tbody></table></div>`;
}

function activity(s) {
  const now = nowSecs();
  let feed = 'Last ' + (isNum(s.last_tick_at) ? `checked ${ago(now - s.last_tick_at)} ago` : 'not checked yet');
  if (s.next_fetch_at) feed += ` · next candle ${until(s.next_fetch_at, now)}`;
  if (s.fetching === false) feed += ' · reading candles.db only';
  const last = s.last_t && typeof s.last_t === 'object' ? Object.entries(s.last_t) : [];
  const lines = store.events.slice(0, 8).map((e) => e?.msg ?? '');
  const failed = s.fetch_failed_since
    ? html`<div class="feed fetch-failed">Couldn't fetch prices since ${shortDate(s.fetch_failed_since)}: ${s.fetch_error ?? ''}</div>`
    : '';
  return html`<div class="feed muted">${feed}</div>${failed}
    ${last.length ? html`<div class="feed muted">Last closed candle: ${last.map(([p, t]) => `${p} ${shortDate(t)}`).join(' · ')}</div>` : ''}
    ${lines.length ? html`<pre class="dash-events">${lines.join('\n')}</pre>` : html`<p class="empty">Nothing yet.</p>`}`;
}

function waiting(s) {
  const problem = s.startup_problem || s.startup_error || '';
  const key = String(problem).includes('Kraken key');
  return html`<div class="notice notice-amber"><div class="notice-title">Waiting to start</div>
    ${problem ? html`<div>${problem}</div>` : ''}
    <div>Nothing is being bought or sold while it waits.</div>
    <div class="notice-actions"><button type="button" class="btn btn-primary" data-goto="${key ? 'setup' : 'controls'}">${key ? 'Open Kraken connection' : 'Open Controls'}</button></div></div>`;
}

async function startAgain(el) {
  const box = el.querySelector('#dash-fund');
  const amount = Number(box?.value);
  if (!box || box.value.trim() === '' || !Number.isFinite(amount) || amount <= 0) {
    Object.assign(fund, { msg: 'Enter a starting amount above zero first.', kind: 'neg', at: store.now() });
    renderDashboard(el);
    return;
  }
  const shown = money(amount);
  const ok = await confirmModal(`Start again with ${shown} of play money?`,
    String(html`<p>The current practice run — its balance, open trades and history — is set aside. It is kept on disk, not deleted.</p>
      <p>The bot starts over on the same settings from the most recent candle. Your real Kraken account does not change.</p>`),
    'Start again', true);
  if (!ok) return;
  Object.assign(fund, { busy: true, msg: 'Resetting…', kind: 'muted' });
  renderDashboard(el);
  try {
    await store.reset({ sim_start_balance: amount });
    Object.assign(fund, { busy: false, msg: `Simulation reset to ${shown}.`, kind: 'pos', at: store.now() });
  } catch (e) {
    Object.assign(fund, { busy: false, msg: e?.message || 'Could not reset.', kind: 'neg', at: store.now() });
  }
  renderDashboard(el);
}

function wire(el) {
  el.querySelector('[data-dash="resume"]')?.addEventListener('click', () => store.resume().catch(() => {}));
  el.querySelector('[data-dash="reset"]')?.addEventListener('click', () => startAgain(el));
  for (const b of el.querySelectorAll('[data-range-key]')) b.addEventListener('click', () => store.setEquityRange(b.dataset.rangeKey));
  for (const b of el.querySelectorAll('[data-goto]')) {
    b.addEventListener('click', () => document.dispatchEvent(new CustomEvent('qm:goto', { detail: b.dataset.goto })));
  }
}

export function renderDashboard(el) {
  const s = store.status;
  if (!s) {
    paint(el, html`<p class="empty">${store.waitingText}</p>`);
    return;
  }
  if (!s.ready) {
    paint(el, s.waiting ? waiting(s)
      : html`<div class="card"><h2 class="card-title">Starting</h2><p>${s.startup_error || 'The engine is loading its candles and settings…'}</p></div>`);
    wire(el);
    return;
  }
  const intro = store.isSimBot
    ? `Practice mode — play money on ${store.testMarket ? TEST_PRICES : 'real Kraken prices'}. Nothing here reaches your account.`
    : store.testMarket
      ? `Live — orders go to the test exchange, on ${TEST_PRICES}; no real money moves.`
      : 'Live — real orders with real money, limited to the budget you set in Controls.';
  paint(el, html`<p class="intro">${intro} Numbers update when a candle finishes, not second by second.</p>
    ${notices(s)}
    ${stats(s)}
    ${account(s)}
    ${equityCard()}
    <div class="card"><h2 class="card-title">What it's holding</h2>${holdings()}</div>
    <div class="card"><h2 class="card-title">Recently finished</h2>${recent()}</div>
    <div class="card"><h2 class="card-title">Latest activity</h2>${activity(s)}</div>`);
  renderEquityChart(el.querySelector('.dash-chart'), store.equityPoints());
  wire(el);
}
