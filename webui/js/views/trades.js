// The Past trades view: totals over every closed trade the bot holds and the table of the
// trades loaded (the newest 500), newest first. Read-only.

import { store } from '../state.js';
import { paint } from '../paint.js';
import { html, money, signedMoney, cls, price, qty, ago, shortDate, engineLabel, reasonLabel } from '../util.js';

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
const n0 = (v) => (isNum(v) ? v : 0);

const stat = (label, value, line, colour = '') => html`<div class="stat"><div class="stat-label">${label}</div><div class="stat-value ${colour}">${value}</div><div class="stat-line">${line}</div></div>`;
const tag = (text, kind = '') => html`<span class="tag${kind ? ' ' + kind : ''}">${text}</span>`;

function table(list) {
  if (!list.length) return html`<p class="empty">No closed trades yet.</p>`;
  return html`<div class="table-wrap"><table class="tbl"><thead><tr><th>Coin</th><th>Side</th><th>Size</th><th>Entry</th><th>Exit</th><th>Why</th><th>Fees</th><th>P&amp;L</th><th>Held</th><th>Closed</th></tr></thead><tbody>
  ${list.map((t) => html`<tr><td>${tag(engineLabel(t.engine))} ${t.pair ?? '—'}</td><td>${tag(t.side ?? '—', t.side === 'long' ? 'tag-pos' : 'tag-neg')}</td>
    <td>${qty(t.qty)}</td><td>${price(t.entry)}</td><td>${price(t.exit)}</td><td>${reasonLabel(t.reason)}</td><td>${money(t.fees)}</td>
    <td class="${cls(n0(t.pnl))}">${signedMoney(n0(t.pnl))}</td><td>${ago(n0(t.closed_t) - n0(t.opened_t))}</td>
    <td>${isNum(t.closed_t) ? shortDate(t.closed_t) : '—'}</td></tr>`)}
  </tbody></table></div>`;
}

export function renderTrades(el) {
  const { count, net_pnl: net, wins, losses } = store.tradeTotals;
  const n = n0(count);
  const fees = store.trades.reduce((a, t) => a + n0(t?.fees), 0);
  paint(el, html`<p class="intro">Every finished trade, newest first, with its result after Kraken's fees and why it was sold. Under 30 trades, any pattern is luck.</p>
  <div class="stats">
    ${stat('Closed trades', String(n), n < 30 ? 'Fewer than 30 — too few to judge' : 'Enough to start judging')}
    ${stat('Net P&L', signedMoney(net), `after ${money(fees)} in fees`, cls(n0(net)))}
    ${stat('Win rate', n ? `${Math.round((n0(wins) / n) * 100)}%` : '—', `${n0(wins)}W · ${n0(losses)}L`)}
    ${stat('Per trade', n ? signedMoney(n0(net) / n) : '—', 'Average net result', n ? cls(n0(net)) : '')}
  </div>
  <div class="card"><h2 class="card-title">All trades</h2>${table(store.trades)}</div>`);
}
