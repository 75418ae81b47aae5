// The How it works view: plain prose for someone who has never run a trading bot, with the
// selected bot's own break-even move, fee level and candle size put into the text as they
// stand when the view is opened. It sends nothing and has no controls.

import { store, TEST_PRICES } from '../state.js';
import { paint } from '../paint.js';
import { termCard } from '../glossary.js';
import { html, pct } from '../util.js';

const DECISIONS = { '15m': '96 times a day', '1h': '24 times a day', '4h': 'six times a day', '1d': 'once a day' };
const has = (table, key) => Object.prototype.hasOwnProperty.call(table, key);

// The numbers the prose quotes, from the saved settings and the settings description.
export function liveNumbers(config, schema) {
  const cfg = config ?? {};
  const tiers = schema?.fee_tiers ?? {};
  const breakeven = schema && typeof schema.breakeven_move === 'number' ? schema.breakeven_move : 0.008;
  const tier = cfg.fee_tier;
  const label = tier && has(tiers, tier) && tiers[tier]?.label ? tiers[tier].label : tier || 'Tier 1';
  const timeframe = cfg.timeframe;
  return {
    breakeven: pct(breakeven, 2),
    drag: pct(20 * breakeven, 0),
    feeLevel: label,
    timeframe: timeframe || '4h',
    decides: typeof timeframe === 'string' && has(DECISIONS, timeframe) ? DECISIONS[timeframe] : 'a few times a day',
  };
}

const section = (heading, body) => html`<div class="card guide-section"><h3>${heading}</h3>${body}</div>`;

const METHODS = [
  ['Follow the trend', 'Buys when recent prices climb above older ones and sells when that reverses. It trades rarely, and most of a year\'s gain usually comes from one or two big winners.'],
  ['Buy new highs', 'Buys a close higher than any in weeks. Most of these fail with small losses; the rare runner pays for them.'],
  ['Buy the dip', 'Buys a drop under the recent average while the bigger trend is up, and sells the bounce. Many small wins; the danger is a fall that does not stop.'],
  ['Ladder in a range', 'Buys a little at each step down inside a price range and sells one step back up. It earns while the price stays in the range and is left holding everything when it drops out below.'],
  ['Average down', 'Buys more as the price falls, so the average cost drops, and sells the lot on a small recovery. It wins almost every time, and the rare loss is large.'],
  ['My own rules', 'Buy and sell signals you build from averages, RSI, MACD, Bollinger bands, volume, new highs and more: all conditions of a set must be true, and you can have as many sets as you like. The filters, the safety net and the brakes still apply. More conditions fit the past more easily, so always check the held-back quarter of a backtest.'],
];

const TERMS = [
  ['Equity', 'What the account is worth right now: cash plus what it holds, at current prices.'],
  ['Cash', 'The part of the money that is not in a trade.'],
  ['Realized P&L', 'Money made or lost on finished trades, after fees. Open trades are not in it.'],
  ['Unrealized', 'What an open trade is up or down right now. It is not yours until it is sold.'],
  ['Win rate', 'The share of finished trades that made money. A high one is not a profitable strategy: averaging down wins over 90 % of the time and can still lose overall.'],
  ['Profit factor', 'Everything won divided by everything lost. Above 1, the winners outweighed the losers.'],
  ['Max drawdown', 'The worst fall from a high to a low. It is the number that tells you what holding this would feel like.'],
  ['Break-even move', 'How far a trade must move just to cover the fees. Compare it with how much a coin usually moves in a day.'],
];

function sections(n) {
  return [
    section('What this program actually is', html`<p>It is a remote control for your own Kraken account. It watches the coins you chose and places buy and sell orders when the rule you chose says so, through an access key that you create on Kraken's site and can cancel there at any time.</p>
<p>Your coins and your money stay in your Kraken account. The program never holds or moves them and cannot withdraw anything: the key only lets it check the balance and place orders.</p>
<p>It predicts nothing. It follows the rule you chose exactly, every time — that is its one real advantage over a person.</p>`),
    section('The two modes', html`<p>The mode switch at the top left is the most important control. <b>Simulation</b> is play money on ${store.testMarket ? TEST_PRICES : 'real prices'} with real fees: nothing reaches the exchange and nothing can be lost. Your first weeks belong there.</p>
<p><b>Live</b> places real orders with real money, only within the budget you set in Controls, and refuses to start until one is set.</p>`),
    section('What a candle is, and why the screen sits still', html`${termCard('candle')}
<p>The bot decides only on finished candles. Yours are <span class="tag">${n.timeframe}</span> candles, so it decides ${n.decides}. Watching the screen shows nothing for long stretches, and the prices on this page move when a candle finishes, so that they are the same numbers the bot decides on.</p>`),
    section('What it does, every candle', html`<ol class="steps">
<li>Gets the prices of the candle that just finished.</li>
<li>Checks what it holds against the take-profit and stop prices.</li>
<li>Checks whether your chosen rule says to buy.</li>
<li>Checks that a buy would not break a limit: too many trades open, too much invested, too many losses today.</li>
<li>Places the orders and writes a line in <b>Activity</b>.</li>
</ol>
<p>Every decision is written down with its reason — including each decision not to trade — so <b>Activity</b> answers the question why the bot is doing nothing.</p>`),
    section('What this costs before you make a cent', html`<p>Kraken charges a fee when the bot buys and again when it sells. At your fee level (${n.feeLevel}) a complete trade costs about <b>${n.breakeven}</b>. A move of that size only breaks even; every trade has to beat it before it earns anything.</p>
<p>This is why constant trading usually loses: twenty trades a day at that cost is <b>${n.drag}</b> of the account, every day.</p>
${termCard('maker_taker')}
<p>The fee level falls as your 30-day trading volume grows. Set it correctly in Controls — Kraken's Pro site shows yours under Fees. A guess that is too low makes every test look better than it will be.</p>`),
    section('The ways it can decide to buy', html`<div class="guide-methods">${METHODS.map(([name, text]) => html`<div class="guide-method"><b>${name}</b><p>${text}</p></div>`)}</div>
<p>None of them is better than the others. Each needs its own kind of market and loses in the others, and nobody knows in advance which kind is coming.</p>`),
    section('The two ways out of a trade', html`${termCard('stop_loss')}${termCard('take_profit')}
<p>Crypto has no closing bell: a coin that falls can keep falling at any hour. So the safety net is on by default, and switching it off is the one setting marked red. While it is on, its sell order rests on the exchange and protects the position even with the app closed and the computer off.</p>`),
    section('What "simulation" is worth, honestly', html`<p>Practice runs the same code as live trading — the rules, the sizing, the fees, the limits — but it cannot copy exactly how a real order fills. With <b>Assume the worse fill</b> on, as it is by default, practice charges the more expensive outcome wherever the two could differ, so its results come out slightly worse than live.</p>
<p>It cannot show how a strategy behaves in a market it has not seen — a few months is a small sample — nor how it feels to watch real money fall. The app keeps saying there are not enough trades to judge until 30 trades are closed; a string of five good ones means nothing.</p>`),
    section('Reading the numbers', html`<dl class="guide-terms">${TERMS.map(([term, text]) => html`<dt>${term}</dt><dd>${text}</dd>`)}</dl>`),
    section('If something looks wrong', html`<p>Look in this order: <b>Activity</b> (every decision, including the reasons for not trading), <b>Positions</b> (what is open and which orders rest on the exchange), and under <b>Advanced</b> the technical log (the program's raw output — the one to copy when you ask for help).</p>
<p><b>Pause</b> stops new trades at once and keeps the safety nets and profit targets of open trades working. And you can always revoke the access key on Kraken's web site, which cuts the bot off at once, whatever the app does.</p>`),
  ];
}

export function renderGuide(el) {
  const n = liveNumbers(store.config, store.schema);
  const all = sections(n);
  paint(el, html`<div class="guide">
<p class="intro">${all.length} short sections follow. If you read only one, read <b>What this costs before you make a cent</b>.</p>
${all}
<div class="notice notice-amber"><b>Nothing here is advice.</b> The program follows your instructions; it does not know whether they are a good idea, and nobody knows that in advance. Trading crypto can lose money, all of it included. Use only money you can afford to lose entirely.</div>
</div>`);
}
