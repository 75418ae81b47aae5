// The Activity view: the engine's event lines read as plain sentences, runs of "skip" lines
// folded into one row, with a search box and two filters. A line it does not recognise is
// shown as written, so no engine message is ever hidden.

import { store } from '../state.js';
import { html, money, price, qty } from '../util.js';
import { CLOSE_PHRASES } from '../engine_words.js';
import { paint, paintAt } from '../paint.js';

// <num> in the engine's lines: digits and dots, and the exponent of the shortest float form.
const NUM = String.raw`\d[\d.]*(?:e[+-]?\d+)?|\.\d+`;
const TOK = String.raw`\S+`;
const SIDE = '(?:long|short)';

const num = (text) => Number(text);
const fmtPrice = (text) => price(num(text));
const fmtQty = (text) => qty(num(text));

const ENGINE_TAGS = { trend: 'trend', breakout: 'breakout', dip: 'dip', grid: 'ladder', dca: 'averaging down', rules: 'my rules' };
const ENGINE_PHRASES = {
  trend: 'following the trend',
  breakout: 'buying new highs',
  dip: 'buying dips',
  grid: 'a price ladder',
  dca: 'averaging down',
  rules: 'your own rules',
};
const SKIP_REASONS = {
  'max positions': 'it already has as many trades open as you allow',
  'max per pair': 'it already holds that coin',
  'size 0': 'the trade would have been too small to be worth placing',
  'daily loss limit': "it's down too much today",
  'max trades today': 'it has hit today\'s trade limit',
  cooldown: 'it lost on that coin recently and is waiting',
  'paused by you': 'you have it paused',
  'not enough cash': "there isn't enough free cash left for it",
};

const own = (table, key) => (Object.prototype.hasOwnProperty.call(table, key) ? table[key] : key);

export function skipReason(reason) {
  if (Object.prototype.hasOwnProperty.call(SKIP_REASONS, reason)) return SKIP_REASONS[reason];
  const small = new RegExp(`^too small \\(\\$(${NUM})`).exec(reason);
  if (small) {
    return `the buy would only be $${small[1]} — under Kraken's minimum order (about $5). Raise the budget or the buy size in Controls`;
  }
  if (reason.startsWith('drawdown breaker')) return 'it has paused itself after a big drop — resume it when you are ready';
  if (reason.includes('losing trades in a row')) return `it has paused itself after ${reason} — resume it when you are ready`;
  return reason;
}

const whole = (pattern) => new RegExp(`^${pattern}$`, 'u');
const begins = (pattern) => new RegExp(`^${pattern}`, 'u');

const SKIP = whole(`skip ${SIDE} (${TOK}): (.*)`);

// Each kind: its pattern, its row kind (a function of the match where it depends on it) and
// its sentence as markup; every piece taken from the line is escaped by `html`.
const KINDS = [
  {
    re: whole(`OPEN ${SIDE} (${TOK}) qty=(${NUM}) @ (${NUM}) stop=(${TOK}) tp=(${TOK}) \\[(\\w+)\\]`),
    kind: 'open',
    text: ([, pair, q, p, stop, tp, engine]) => html`Bought ${fmtQty(q)} <b>${pair}</b> at ${fmtPrice(p)}${
      stop === 'None' ? '' : html` — will sell if it falls to ${fmtPrice(stop)}`}${
      tp === 'None' ? '' : html` — or if it rises to ${fmtPrice(tp)}`} <span class="act-tag">${own(ENGINE_TAGS, engine)}</span>`,
  },
  {
    re: whole(`CLOSE ${SIDE} (${TOK}) qty=(${NUM}) @ (${NUM}) pnl=([+-])(${NUM}) \\((.*)\\)`),
    kind: (m) => (m[4] === '-' && num(m[5]) !== 0 ? 'loss' : 'win'),
    text: ([, pair, q, p, sign, amount, reason]) => {
      const loss = sign === '-' && num(amount) !== 0;
      const shown = (loss ? '−' : '+') + money(num(amount));
      return html`Sold ${fmtQty(q)} <b>${pair}</b> at ${fmtPrice(p)} for <b class="${loss ? 'neg' : 'pos'}">${shown}</b> — ${own(CLOSE_PHRASES, reason)}`;
    },
  },
  {
    re: whole(`DCA add (${TOK}) #(\\d+) @ (${NUM}) avg=(${NUM}) qty=(${NUM})`),
    kind: 'open',
    text: ([, pair, n, p, avg, q]) =>
      html`Bought more <b>${pair}</b> at ${fmtPrice(p)} (follow-up buy #${n}) — now holding ${fmtQty(q)} at an average of ${fmtPrice(avg)}`,
  },
  {
    re: whole(`CANCEL ${TOK} (buy|sell) (${TOK}) @ (${TOK}) \\(timed out\\)`),
    kind: '',
    text: ([, side, pair, p]) => html`Gave up waiting to ${side} <b>${pair}</b> at ${fmtPrice(p)} — cancelled the order`,
  },
  {
    re: whole('PAUSED: (.*)'),
    kind: 'warn',
    text: ([, why]) => html`<b>Paused itself</b> — ${why}. No new trades until you resume it.`,
  },
  {
    re: begins('PAUSED by you'),
    kind: 'warn',
    text: () => html`<b>You paused it.</b> Open trades are still watched and will still sell.`,
  },
  {
    re: whole('resumed by you \\(was: (.*)\\)'),
    kind: '',
    text: ([, why]) => html`You resumed it (it had stopped because: ${why})`,
  },
  { re: begins('resumed by hand'), kind: '', text: () => html`Resumed from the command line` },
  {
    re: whole(`GRID (${TOK}) (${NUM})–(${NUM}) ×(\\d+) step=(${TOK}) net/fill=(${TOK}) budget=\\$(${TOK})`),
    kind: '',
    text: ([, pair, lo, hi, n, step, net, budget]) =>
      html`Set up a ${n}-rung ladder on <b>${pair}</b> from ${fmtPrice(lo)} to ${fmtPrice(hi)} with $${budget} — each rung is ${step} apart and keeps ${net} after fees`,
  },
  {
    re: begins(`WARNING grid step (${TOK}) does not cover fees`),
    kind: 'warn',
    text: ([, step]) => html`<b>The ladder's rungs are too close together</b> — a ${step} step does not cover Kraken's fees, so every completed pair loses money. Use fewer rungs or a wider range.`,
  },
  {
    re: begins(`GRID STOP (${TOK}): price (${NUM}) under range`),
    kind: 'warn',
    text: ([, pair, p]) => html`<b>Ladder bailed out of ${pair}</b> — price fell to ${fmtPrice(p)}, below the range. Sold everything it held and stopped.`,
  },
  {
    re: whole(`(PAPER|LIVE) started: (\\w+) @ (${TOK}) on (.*) with \\$(${TOK})`),
    kind: '',
    text: ([, mode, engine, tf, pairs, balance]) =>
      html`${mode === 'PAPER' ? 'Practice run' : 'Live trading'} started — ${own(ENGINE_PHRASES, engine)} on ${pairs}, ${tf} candles, $${balance}`,
  },
  {
    re: whole('LIVE resumed: (\\d+) open, (\\d+) orders on Kraken'),
    kind: '',
    text: ([, n, m]) => html`Reconnected to Kraken — ${n} open trade(s) and ${m} order(s) still there`,
  },
  {
    re: whole('settings changed on restart: (.*)'),
    kind: '',
    text: ([, list]) => {
      const n = list.split(', ').length;
      return html`You changed ${n} ${n === 1 ? 'setting' : 'settings'} — restarted with them, trades kept <span class="muted">(${list})</span>`;
    },
  },
  {
    re: begins(`new setting (${TOK}) = .* \\(added since`),
    kind: '',
    text: ([, key]) => html`A new setting appeared in this version (${key}) — using its standard value`,
  },
  {
    re: whole(`live budget (${NUM}) → (${NUM})`),
    kind: '',
    text: ([, a, b]) => html`You changed the real-money budget from $${a} to $${b}`,
  },
  {
    re: begins('candle fetch failed'),
    kind: 'warn',
    text: () => html`Couldn't get fresh prices from Kraken that time — it keeps the last good data and tries again`,
  },
];

function split(line) {
  const text = String(line ?? '');
  return { time: text.slice(0, 16), body: text.slice(17) };
}

// Sentences already read, by line body: each poll serves mostly the same lines again.
const read = new Map();
const READ_CACHE = 5000;

function readBody(body) {
  let hit = read.get(body);
  if (hit) return hit;
  hit = { kind: '', text: null };
  for (const k of KINDS) {
    const m = k.re.exec(body);
    if (m) {
      hit = { kind: typeof k.kind === 'function' ? k.kind(m) : k.kind, text: k.text(m) };
      break;
    }
  }
  if (hit.text === null) hit.text = html`${body}`;
  if (read.size >= READ_CACHE) read.clear();
  read.set(body, hit);
  return hit;
}

// "YYYY-MM-DD HH:MM" as UTC, read by hand: Date.parse of this form is not standard and
// fails in WebKit. Answers null for any other text.
export function parseUtc(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2})$/.exec(text);
  if (!m) return null;
  const ms = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5]);
  return Number.isFinite(ms) ? ms : null;
}

export function setActivityLocale(tag) {
  view.dayFormat = new Intl.DateTimeFormat(tag, { month: 'short', day: 'numeric' });
}

function shortDay(text) {
  const ms = parseUtc(text);
  if (ms === null) return text;
  view.dayFormat ??= new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' });
  return view.dayFormat.format(new Date(ms));
}

function runRow(run) {
  const when = run.newest === run.oldest ? run.newest : `${shortDay(run.oldest)} – ${shortDay(run.newest)}`;
  const count = run.raws.length;
  const extra = count > 1
    ? html` <span class="muted">(${count} checks${run.newest === run.oldest ? '' : ', same reason throughout'})</span>`
    : '';
  return {
    when,
    kind: 'skip',
    text: html`Looked at <b>${run.pairs.join(', ')}</b> and did not buy — ${skipReason(run.reason)}${extra}`,
    raw: run.raws.join('\n'),
  };
}

// Newest-first events (objects with `msg`) to rows, folding runs of skips with one reason.
export function translate(events) {
  const rows = [];
  let run = null;
  const close = () => {
    if (run) rows.push(runRow(run));
    run = null;
  };
  for (const ev of Array.isArray(events) ? events : []) {
    const raw = String(ev?.msg ?? '');
    const { time, body } = split(raw);
    const skip = SKIP.exec(body);
    if (skip) {
      const [, pair, reason] = skip;
      if (run && run.reason === reason) {
        if (!run.pairs.includes(pair)) run.pairs.push(pair);
        run.raws.push(raw);
        run.oldest = time;
      } else {
        close();
        run = { reason, pairs: [pair], raws: [raw], newest: time, oldest: time };
      }
      continue;
    }
    close();
    const { kind, text } = readBody(body);
    rows.push({ when: time, kind, text, raw });
  }
  close();
  return rows;
}

// What the view holds while the page is open: the search and the two filters, the rows
// last read with the events they came from, and the day format (made once; tests pin its
// locale). `reset` starts the view afresh.
const fresh = () => ({ search: '', hideSkips: false, showRaw: false, rowsCache: { events: null, rows: [] }, dayFormat: null });
const view = { ...fresh(), reset: () => Object.assign(view, fresh()) };

function visibleRows(rows) {
  const needle = view.search.toLowerCase();
  return rows.filter((r) => {
    if (view.hideSkips && r.kind === 'skip') return false;
    if (!needle) return true;
    return (String(r.text) + r.raw).toLowerCase().includes(needle);
  });
}

function rowMarkup(r) {
  return html`<div class="act-row act-${r.kind || 'plain'}" title="${r.raw}">
    <div class="act-when">${r.when}</div>
    <div class="act-body"><div class="act-text">${r.text}</div>${
      view.showRaw ? html`<pre class="act-raw">${r.raw}</pre>` : ''}</div>
  </div>`;
}

function rowsFor(events) {
  if (view.rowsCache.events !== events) view.rowsCache = { events, rows: translate(events) };
  return view.rowsCache.rows;
}

const EMPTY = 'Nothing yet. The bot writes a line here every time it looks at the market.';

// Where the rows now in the list reappear in the new ones: the first (i, j) with prev[i]
// equal to next[j] and everything after them equal up to the shorter end. A poll usually
// adds a few rows on top, may change the newest (a skip run grew) and drops the oldest.
function overlap(prev, next) {
  for (let i = 0; i < Math.min(prev.length, 4); i++) {
    for (let j = 0; j < Math.min(next.length, 64); j++) {
      if (prev[i] !== next[j]) continue;
      let t = 1;
      while (i + t < prev.length && j + t < next.length && prev[i + t] === next[j + t]) t++;
      if (i + t === prev.length || j + t === next.length) return { i, j, t };
    }
  }
  return null;
}

// Paints the list, touching only the rows that changed: 2,000 rows rebuilt on every
// poll would hold the page for tens of milliseconds.
function paintRows(list, marks) {
  const texts = marks.map((m) => m.text);
  const prev = list._marks ?? null;
  const o = prev && marks.length ? overlap(prev, texts) : null;
  if (!o) {
    paint(list, marks.length ? html`${marks}` : html`<div class="empty">${EMPTY}</div>`);
  } else {
    for (let k = 0; k < o.i; k++) list.firstElementChild.remove();
    if (o.j) paintAt(list, 'afterbegin', html`${marks.slice(0, o.j)}`);
    while (list.children.length > o.j + o.t) list.lastElementChild.remove();
    if (o.j + o.t < marks.length) paintAt(list, 'beforeend', html`${marks.slice(o.j + o.t)}`);
  }
  list._marks = marks.length ? texts : null;
}

function paintList(el, rows) {
  const shown = visibleRows(rows);
  el.querySelector('.act-count').textContent = `${shown.length} of ${rows.length}`;
  paintRows(el.querySelector('.act-list'), shown.map(rowMarkup));
}

function build(el) {
  paint(el, html`<p class="intro">What the bot did and why, newest first. A “did not buy” line means it looked at a coin and chose not to trade.</p>
  <div class="card act-card">
    <div class="act-tools">
      <input id="act-search" type="search" placeholder="Search — try BTC, bought, skipped" autocomplete="off">
      <span class="act-count muted"></span>
      <button type="button" class="pill act-pill" data-act="skips">Hide the “did not buy” lines</button>
      <button type="button" class="pill act-pill" data-act="raw">Show the raw lines</button>
    </div>
    <div class="act-list"></div>
  </div>`);
  el.dataset.built = '1';
  const box = el.querySelector('#act-search');
  box.addEventListener('input', () => {
    view.search = box.value;
    paintList(el, rowsFor(store.events));
  });
  for (const b of el.querySelectorAll('[data-act]')) {
    b.addEventListener('click', () => {
      if (b.dataset.act === 'skips') view.hideSkips = !view.hideSkips;
      else view.showRaw = !view.showRaw;
      renderActivity(el);
    });
  }
}

// Builds the view once, then repaints its parts in place; the search box is never rebuilt.
export function renderActivity(el) {
  if (el.dataset.built !== '1') build(el);
  const rows = rowsFor(store.events);
  const box = el.querySelector('#act-search');
  if (box.value !== view.search) box.value = view.search;
  const skips = el.querySelector('[data-act="skips"]');
  skips.hidden = !rows.some((r) => r.kind === 'skip');
  skips.classList.toggle('on', view.hideSkips);
  el.querySelector('[data-act="raw"]').classList.toggle('on', view.showRaw);
  paintList(el, rows);
}
