// The Positions view: what the selected bot owns now, the orders it has waiting (in the
// simulator or on the exchange) and one card per grid ladder. Read-only.

import { store } from '../state.js';
import { paint } from '../paint.js';
import { html, money, signedMoney, signedPct, cls, price, qty, ago, shortDate, engineLabel } from '../util.js';

const PURPOSES = {
  entry: 'Entry',
  exit: 'Exit',
  protect: 'Stop-loss',
  grid_buy: 'Grid buy',
  grid_sell: 'Grid sell',
  dca_safety: 'DCA buy',
};

export function purposeLabel(purpose) {
  return Object.prototype.hasOwnProperty.call(PURPOSES, purpose) ? PURPOSES[purpose] : String(purpose ?? '—');
}

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
const n0 = (v) => (isNum(v) ? v : 0);
const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

export function positionNotes(p) {
  const notes = [];
  if (p.engine === 'dca') {
    const n = n0(p.safety_filled);
    notes.push(`${n} extra ${n === 1 ? 'buy' : 'buys'}` + (isNum(p.next_safety_price) ? ` · next at ${price(p.next_safety_price)}` : ''));
  }
  if (p.engine === 'grid' && p.level !== null && p.level !== undefined) notes.push(`level ${p.level}`);
  if (p.trail_armed) notes.push('trail armed');
  return notes.length ? notes.join(' · ') : '—';
}

const stat = (label, value, line, colour = '') => html`<div class="stat"><div class="stat-label">${label}</div><div class="stat-value ${colour}">${value}</div><div class="stat-line">${line}</div></div>`;
const tag = (text, kind = '') => html`<span class="tag${kind ? ' ' + kind : ''}">${text}</span>`;

function openTable(list) {
  if (!list.length) return html`<p class="empty">No open trades.</p>`;
  const now = store.now() / 1000;
  return html`<div class="table-wrap"><table class="tbl"><thead><tr><th>Coin</th><th>Side</th><th>Size</th><th>Entry</th><th>Now</th><th>Value</th><th>Stop</th><th>Target</th><th>P&amp;L</th><th>Opened</th><th>Notes</th></tr></thead><tbody>
  ${list.map((p) => html`<tr><td>${tag(engineLabel(p.engine))} ${p.pair ?? '—'}</td><td>${tag(p.side ?? '—', p.side === 'long' ? 'tag-pos' : 'tag-neg')}</td>
    <td>${qty(p.qty)}</td><td>${price(p.entry)}</td><td class="hl">${price(p.price)}</td><td>${money(p.value)}</td>
    <td>${isNum(p.stop) ? price(p.stop) : 'off'}${p.trail_moved ? html` ${tag('trail')}` : ''}</td><td>${isNum(p.tp) ? price(p.tp) : '—'}</td>
    <td class="${cls(p.unrealized)}">${signedMoney(p.unrealized)}<div class="sub">${signedPct(p.unrealized_pct, 1)}</div></td>
    <td>${isNum(p.opened_t) ? shortDate(p.opened_t) : '—'}<div class="sub muted">${isNum(p.opened_t) ? ago(now - p.opened_t) : '—'} · ${n0(p.bars_open)} bars</div></td>
    <td>${positionNotes(p)}</td></tr>`)}
  </tbody></table></div>`;
}

function ordersTable(list) {
  if (!list.length) return html`<p class="empty">No resting orders.</p>`;
  return html`<div class="table-wrap"><table class="tbl"><thead><tr><th>Purpose</th><th>Coin</th><th>Side</th><th>Size</th><th>Price</th><th>Placed</th><th>Kraken ID</th></tr></thead><tbody>
  ${list.map((o) => html`<tr><td>${tag(purposeLabel(o.purpose))}</td><td>${o.pair ?? '—'}</td><td>${tag(o.side ?? '—', o.side === 'buy' ? 'tag-pos' : 'tag-neg')}</td>
    <td>${qty(o.qty)}</td><td>${isNum(o.price) ? price(o.price) : 'market'}</td><td>${isNum(o.placed_t) ? shortDate(o.placed_t) : '—'}</td>
    <td class="mono">${o.txid ?? '—'}</td></tr>`)}
  </tbody></table></div>`;
}

function gridCard(pair, g) {
  const levels = Array.isArray(g?.levels) ? g.levels : [];
  const held = new Set(store.positions.filter((p) => p.pair === pair && p.level !== null && p.level !== undefined).map((p) => p.level));
  const buys = store.orders.filter((o) => o.pair === pair && o.purpose === 'grid_buy' && isNum(o.price)).map((o) => o.price);
  return html`<div class="card">
    <h2 class="card-title">Grid · ${pair}${g?.stopped ? html` <span class="warn-text">· halted — price fell under the range</span>` : ''}</h2>
    ${levels.length ? html`<p class="muted">${levels.length - 1} steps from ${price(g.low)} to ${price(g.high)} · ${qty(g.qty_per_level)} per level</p>` : ''}
    <div class="chips"><span class="tag tag-pos">held</span> <span class="tag">waiting to buy</span></div>
    <div class="chips rungs">${levels.map((lv, i) => html`<span class="chip rung${held.has(i) ? ' on' : ''}" title="level ${i}">${price(lv)}${buys.includes(lv) ? ' ·' : ''}</span>`)}</div>
  </div>`;
}

export function renderPositions(el) {
  const s = store.status;
  if (!s || !s.ready) {
    paint(el, html`<p class="empty">${store.waitingText}</p>`);
    return;
  }
  const list = store.positions;
  const orders = store.orders;
  const value = list.reduce((a, p) => a + n0(p.value), 0);
  const unreal = list.reduce((a, p) => a + n0(p.unrealized), 0);
  const sim = store.isSimBot;
  const grids = Object.entries(store.grid ?? {});
  paint(el, html`<p class="intro">What the bot owns right now and the orders it has waiting. The P&amp;L here is on paper — it is not yours until the trade is sold.</p>
  <div class="stats">
    ${stat('Open trades', `${list.length} / ${isNum(s.max_positions) ? s.max_positions : '—'}`, 'Limit set in Controls')}
    ${stat('In trades', money(value), `${signedMoney(unreal)} unrealized`, cls(unreal))}
    ${stat('Resting orders', String(orders.length), sim ? 'In the simulator' : 'On Kraken')}
  </div>
  <div class="card"><h2 class="card-title">Open trades</h2>${openTable(list)}</div>
  <div class="card"><h2 class="card-title">Resting orders</h2>
    <p class="help">${sim
      ? 'Entries and ladder buys wait as limit orders, and each position’s stop rests as a stop-loss order — here in the simulator.'
      : 'Entries and ladder buys wait as limit orders, and each position’s stop rests as a stop-loss order on Kraken, where it protects the position even while this app is closed.'}</p>
    ${ordersTable(orders)}</div>
  ${grids.map(([pair, g]) => gridCard(pair, g))}`);
}
