// The Controls view: the settings editor built from the settings description, with the
// draft every control stages into, the presets and summary cards, the show/hide rules
// between settings, and Apply (a settings change, or a fresh practice run).

import { store, TOPICS } from '../state.js';
import { paint } from '../paint.js';
import { html, Markup, money, pct, whenIdle, preserveFocus } from '../util.js';
import { termChips, termBodies, setToggleHandler } from '../glossary.js';
import { confirmModal } from '../modal.js';
import { quickCard, wireQuick, resetQuick } from './controls/quick.js';
import { rulesControl, wireRules } from './controls/rules.js';
import { SHOW_RULES } from '../engine_words.js';

export const GROUP_META = [
  ['market', 'What to trade', 'Which coins the bot watches, and how often it looks at them.', true],
  ['entry', 'When to buy', 'Pick one way of deciding. Only that one’s settings are shown.', true],
  ['filters', 'When NOT to buy', 'Conditions a trade has to pass before the bot will take it.', true],
  ['exits', 'When to sell', 'Crypto never ends or settles up, so this is the only way out of a trade.', true],
  ['sizing', 'How much to put in', 'The size of each trade, and how many can run at the same time.', true],
  ['safety', 'When to stop itself', 'Automatic brakes for bad days. All on by default.', false],
  ['execution', 'Costs and orders', 'What Kraken charges you, and how the bot places orders.', false],
  ['sim', 'Practice mode', 'How the practice account is set up and how results are reported.', false],
].map(([key, title, line, open]) => ({ key, title, line, open }));

export const OPTION_LABELS = {
  market_mode: { spot: 'Real coins (spot)', futures: 'Futures — practice only' },
  entry_engine: {
    trend: 'Follow the trend',
    breakout: 'Buy new highs',
    dip: 'Buy the dip',
    grid: 'Ladder in a range',
    dca: 'Average down',
    rules: 'My own rules',
  },
  trend_filter: {
    off: 'Ignore the big picture',
    long_above: 'Only buy while the big picture is up',
    long_below: 'Only buy while it is down',
  },
  sl_mode: { fixed: 'A set percentage', atr: 'Based on how much it moves', off: 'No safety net' },
  sizing_mode: {
    risk: 'So a loss costs a set amount',
    fixed_pct: 'A share of the account',
    fixed_usd: 'A set number of dollars',
  },
  order_type: { limit: 'Wait for my price (cheaper)', market: 'Buy now (costs more)' },
  timeframe: { '15m': '15 minutes', '1h': '1 hour', '4h': '4 hours', '1d': '1 day' },
};

const has = (o, k) => o !== null && typeof o === 'object' && Object.prototype.hasOwnProperty.call(o, k);
export const optionLabel = (key, value) => (has(OPTION_LABELS[key], value) ? OPTION_LABELS[key][value] : String(value));

const KEPT_BY_PRESET = ['pairs', 'sim_start_balance', 'live_budget_usd', 'fee_tier', 'maker_fee_pct', 'taker_fee_pct', 'market_mode'];
const DAYS = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
const num = (v) => (isNum(v) ? v : 0);
const isBook = (k) => k.startsWith('__');
const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

// ---- Pure rules ---------------------------------------------------------------------------

// The tests of a show rule (engine_words.js says what each means), on one member's value.
const SHOW_TESTS = {
  is: (v, value) => v === value,
  is_not: (v, value) => v !== value,
  on: (v) => v === true,
  above_zero: (v) => num(v) > 0,
};

// Whether a setting is shown for the settings `s`, besides its description's engine list:
// the engine's show rules, the ones Quick adjust follows as well.
export function visible(key, s, live) {
  if (!has(SHOW_RULES, key)) return true;
  return SHOW_RULES[key].some((all) =>
    all.every(([test, member, value]) => (test === 'live' ? !!live : SHOW_TESTS[test](s[member], value))));
}

export function isShown(desc, s, live) {
  const engines = Array.isArray(desc?.engines) ? desc.engines : null;
  return (!engines || engines.includes(s.entry_engine)) && visible(desc.key, s, live);
}

function sortedJson(v) {
  if (Array.isArray(v)) return '[' + v.map(sortedJson).join(',') + ']';
  if (v !== null && typeof v === 'object') {
    return '{' + Object.keys(v).sort().map((k) => JSON.stringify(k) + ':' + sortedJson(v[k])).join(',') + '}';
  }
  return JSON.stringify(v);
}

// Equality of two setting values: numbers within 1e-9, lists regardless of order, objects
// regardless of key order.
export function same(a, b) {
  if (isNum(a) && isNum(b)) return Math.abs(a - b) <= 1e-9;
  if (Array.isArray(a) && Array.isArray(b)) {
    return JSON.stringify(a.map(sortedJson).sort()) === JSON.stringify(b.map(sortedJson).sort());
  }
  if (a !== null && b !== null && typeof a === 'object' && typeof b === 'object') return sortedJson(a) === sortedJson(b);
  return a === b;
}

const dirtyDraft = (d) => Object.keys(d).some((k) => !isBook(k));

export function activePreset(draft, saved, effective, schema, presets) {
  if (draft.__preset) return draft.__preset;
  if (!presets || !saved) return null;
  const base = draft.__qbase ?? (!dirtyDraft(draft) ? schema?.quick_base : null);
  const s = { ...effective, ...(base && typeof base === 'object' ? base : {}) };
  for (const name of presets.order ?? []) {
    if (name === 'custom') continue;
    const fields = presets.presets?.[name]?.fields;
    if (!fields || Object.keys(fields).length === 0) continue;
    if (Object.entries(fields).every(([k, v]) => same(v, s[k]))) return name;
  }
  return null;
}

export function breakevenMove(s, feeTiers) {
  const tier = feeTiers?.[s.fee_tier];
  const maker = tier && tier.maker !== null && tier.maker !== undefined ? tier.maker : s.maker_fee_pct;
  const taker = tier && tier.taker !== null && tier.taker !== undefined ? tier.taker : s.taker_fee_pct;
  const market = s.order_type === 'market';
  const fee = num(market ? taker : maker);
  const slip = market ? num(s.slippage_bps) / 10000 : 0;
  return 2 * (fee + slip);
}

// The DCA ladder's worst case: { exposure, drop, net (null without a safety net) }.
export function dcaLadder(s) {
  const n = num(s.dca_max_safety_orders);
  const vs = isNum(s.dca_volume_scale) ? s.dca_volume_scale : 1;
  const ss = isNum(s.dca_step_scale) ? s.dca_step_scale : 1;
  let vsum = 0;
  let ssum = 0;
  for (let k = 0; k < n; k++) {
    vsum += vs ** k;
    ssum += ss ** k;
  }
  const exposure = num(s.dca_base_pct) + num(s.dca_safety_pct) * vsum;
  const drop = num(s.dca_step_pct) * ssum;
  const net = s.sl_mode === 'off' ? null : 1 - (1 - drop) * (1 - num(s.sl_pct));
  return { exposure, drop, net };
}

export function gridStep(s, feeTiers) {
  const n = num(s.grid_levels) || 1;
  const w = num(s.grid_auto_range_pct) || 0.08;
  const auto = !num(s.grid_low) || !num(s.grid_high);
  const ratio = auto ? (1 + w) / (1 - w) : s.grid_high / s.grid_low;
  const step = ratio ** (1 / n) - 1;
  const tier = feeTiers?.[s.fee_tier];
  const maker = tier && tier.maker !== null && tier.maker !== undefined ? tier.maker : num(s.maker_fee_pct);
  return { auto, w, step, net: step - 2 * maker };
}

// What Apply does with `fields` (the draft without bookkeeping).
export function applyDecision(fields, saved, live) {
  if (Object.keys(fields).length === 0) return 'nothing';
  const speed = has(fields, 'timeframe') && fields.timeframe !== saved?.timeframe;
  const moneyChange = !live && has(fields, 'sim_start_balance')
    && Math.abs(num(fields.sim_start_balance) - num(saved?.sim_start_balance)) > 1e-9;
  if (speed && live) return 'switch';
  if (speed) return 'reset-speed';
  if (moneyChange) return 'reset-money';
  return 'patch';
}

// Reads a typed number: commas, "$", "%" and blanks removed; NaN when not a number.
export function readBox(text) {
  const t = String(text ?? '').replace(/[,$%\s]/g, '');
  return t === '' ? NaN : Number(t);
}

// ---- Module state -------------------------------------------------------------------------

// What the view holds between paints: the draft every control stages into; the engine's
// reason for refusing the last Apply and the setting it names, shown beside the Apply
// button; the setting the next paint brings into view; which groups are open; and the
// element it paints into. `reset` starts the view afresh.
const fresh = () => ({
  draft: {},
  refusal: null,
  scrollTo: null,
  openGroups: new Map(GROUP_META.map((g) => [g.key, g.open])),
  root: null,
});
const state = { ...fresh(), reset: () => Object.assign(state, fresh()) };
const wired = new WeakSet();

export function resetControlsDraft() {
  state.draft = {};
  state.refusal = null;
  resetQuick();
}
store.on(TOPICS.draftDropped, resetControlsDraft);

// The setting a refusal names: the key of `keys` that appears earliest in the text as a
// whole word ("bad config: position_usd=-50 must not be negative"); null when none does.
export function refusedKey(text, keys) {
  let best = null;
  let at = Infinity;
  for (const key of keys) {
    const m = new RegExp(`(^|[^A-Za-z0-9_])${key.replace(/[^A-Za-z0-9_]/g, '')}(?![A-Za-z0-9_])`).exec(String(text));
    if (m && m.index + m[1].length < at) {
      at = m.index + m[1].length;
      best = key;
    }
  }
  return best;
}

const live = () => !store.isSimBot;
const dirty = () => dirtyDraft(state.draft);

function effective() {
  const out = { ...(store.config ?? {}) };
  for (const [k, v] of Object.entries(state.draft)) if (!isBook(k)) out[k] = v;
  return out;
}

function describe(key) {
  for (const list of Object.values(store.schema?.groups ?? {})) {
    const d = (Array.isArray(list) ? list : []).find((x) => x.key === key);
    if (d) return d;
  }
  return null;
}

function repaint() {
  if (!state.root) return;
  const el = state.root;
  whenIdle('controls', () => preserveFocus(el, renderControls));
}

function stage(fields) {
  Object.assign(state.draft, clone(fields));
  delete state.draft.__minbal;
  state.refusal = null;
  repaint();
}

function stageQuick(fields, minbal, base) {
  Object.assign(state.draft, clone(fields));
  for (const k of Object.keys(fields)) if (same(state.draft[k], store.config?.[k])) delete state.draft[k];
  if (minbal) state.draft.__minbal = minbal;
  else delete state.draft.__minbal;
  if (base) state.draft.__qbase = base;
  else delete state.draft.__qbase;
  repaint();
}

export function currentMinBalance() {
  if (state.draft.__minbal) return state.draft.__minbal;
  if (state.draft.__preset) return store.presets?.presets?.[state.draft.__preset]?.min_balance ?? null;
  return store.schema?.min_balance ?? null;
}

function accountSize() {
  const eq = store.status?.equity;
  if (isNum(eq) && eq > 0) return eq;
  return num(store.config?.[live() ? 'live_budget_usd' : 'sim_start_balance']);
}

// Hands the effective settings to the Backtest view, which runs them at once.
function testDraftSettings() {
  store.emit(TOPICS.testSettings, effective());
}

function context() {
  const eff = effective();
  return {
    eff,
    live: live(),
    stage,
    stageQuick,
    dirty,
    repaint,
    describe,
    shown: (d) => isShown(d, eff, live()),
    currentMinBalance,
    test: testDraftSettings,
  };
}

// ---- Controls -----------------------------------------------------------------------------

const sliderDecimals = (d, step) => {
  if (d.type === 'pct') return step * 100 < 0.1 ? 2 : step * 100 < 1 ? 1 : 0;
  if (d.type === 'int') return 0;
  return step < 0.1 ? 2 : 1;
};
const unitOf = (key) => (key === 'leverage' || key.endsWith('_mult') || key.endsWith('_scale') ? '×' : key === 'slippage_bps' ? 'bps' : '');
const hasRange = (d) => isNum(d.min) && isNum(d.max);
const plainDecimals = (v) => (Math.abs(num(v)) >= 100 ? 0 : 2);

function helpBlock(d) {
  return html`<div class="help">${d.help ?? ''} ${termChips(d.terms)}${d.why ? html`<br><span class="muted">${d.why}</span>` : ''}</div>${termBodies(d.terms)}`;
}

function segments(d, v) {
  const opts = Array.isArray(d.options) ? d.options : [];
  const buttons = opts.map((o) => {
    const off = d.key === 'market_mode' && o === 'futures' && live();
    const danger = d.key === 'sl_mode' && o === 'off';
    const cls = `seg${o === v ? ' on' : ''}${danger ? ' danger' : ''}`;
    return html`<button type="button" class="${cls}" data-set="${d.key}" data-value="${JSON.stringify(o)}"${off ? new Markup(' disabled title="Not available on the live bot"') : ''}>${optionLabel(d.key, o)}</button>`;
  });
  return html`<div class="segments">${buttons}</div>`;
}

function feeSelect(d, v) {
  const tiers = store.schema?.fee_tiers ?? {};
  const opts = (d.options ?? []).map((o) => {
    const t = tiers[o];
    let label = t?.label ?? String(o);
    if (t && isNum(t.maker)) label += ` · ${pct(t.maker, 2)} / ${pct(t.taker, 2)}`;
    return html`<option value="${o}"${o === v ? new Markup(' selected') : ''}>${label}</option>`;
  });
  return html`<select data-select="${d.key}">${opts}</select>`;
}

function listChips(d, v, options, labelOf, pills) {
  const on = new Set(Array.isArray(v) ? v : []);
  const chips = options.map((o) => html`<button type="button" class="chip${on.has(o) ? ' on' : ''}" data-toggle="${d.key}" data-value="${JSON.stringify(o)}">${labelOf(o)}</button>`);
  return html`<div class="chips">${chips}${pills}</div>`;
}

const pill = (key, which, label) => html`<button type="button" class="chip list-pill" data-list="${key}" data-which="${which}">${label}</button>`;

function hoursControl(d, v) {
  const on = new Set(Array.isArray(v) ? v : []);
  const offset = -new Date().getTimezoneOffset() / 60;
  const buttons = [];
  for (let h = 0; h < 24; h++) {
    const local = (((h + offset) % 24) + 24) % 24;
    const lt = `${Math.floor(local)}:${local % 1 ? '30' : '00'}`;
    buttons.push(html`<button type="button" class="hour${on.has(h) ? ' on' : ''}" data-toggle="${d.key}" data-value="${h}" title="${h}:00 UTC = ${lt} your time"><b>${String(h).padStart(2, '0')}</b><small>${lt}</small></button>`);
  }
  return html`<div class="hours">${buttons}</div>
    <div class="chips">${pill(d.key, 'all', 'All day')}${pill(d.key, 'us', 'US hours')}${pill(d.key, 'none', 'None')}</div>
    <div class="muted small">The top number is world time (UTC); the small one is your own clock.</div>`;
}

function sliderControl(d, v) {
  const factor = d.type === 'pct' ? 100 : 1;
  const step = isNum(d.step) ? d.step : d.type === 'pct' ? 0.001 : d.type === 'int' ? 1 : 0.1;
  const dec = sliderDecimals(d, step);
  const at = isNum(v) ? v : d.min;
  const unit = d.type === 'pct' ? '%' : unitOf(d.key);
  return html`<div class="slider-line">
      <input type="text" inputmode="decimal" class="num" data-num="${d.key}" value="${(at * factor).toFixed(dec)}"><span class="unit">${unit}</span>
      <input type="range" data-range="${d.key}" min="${d.min * factor}" max="${d.max * factor}" step="${+(step * factor).toPrecision(12)}" value="${+(at * factor).toPrecision(12)}" data-dec="${dec}">
    </div>`;
}

function boxControl(d, v) {
  let text;
  let before = '';
  let after = '';
  if (d.type === 'pct') {
    text = (num(v) * 100).toFixed(2);
    after = '%';
  } else if (d.type === 'usd' || d.type === 'price') {
    text = num(v).toFixed(plainDecimals(v));
    before = '$';
  } else {
    text = num(v).toFixed(plainDecimals(v));
  }
  return html`<div class="slider-line"><span class="unit">${before}</span><input type="text" inputmode="decimal" class="num" data-num="${d.key}" value="${text}"><span class="unit">${after}</span></div>`;
}

function settingClass(d, base) {
  return state.refusal?.key === d.key ? `${base} refused` : base;
}

function control(d, eff) {
  const v = eff[d.key];
  const label = html`<div class="setting-label">${d.label ?? d.key}</div>`;
  let body;
  switch (d.type) {
    case 'bool':
      body = html`<button type="button" class="switch${v ? ' on' : ''}" role="switch" aria-checked="${String(!!v)}" data-set="${d.key}" data-value="${JSON.stringify(!v)}"><span></span></button>`;
      return html`<div class="${settingClass(d, 'setting bool')}" data-setting="${d.key}"><div class="setting-top">${label}${body}</div>${helpBlock(d)}</div>`;
    case 'choice':
      body = d.key === 'fee_tier' ? feeSelect(d, v) : segments(d, v);
      break;
    case 'multi':
      body = listChips(d, v, d.options ?? [], (o) => String(o).replace('/USD', ''),
        html`${pill(d.key, 'all', 'All')}${pill(d.key, 'none', 'None')}`);
      break;
    case 'days':
      body = listChips(d, v, [0, 1, 2, 3, 4, 5, 6], (o) => DAYS[o], html`${pill(d.key, 'all', 'All')}${pill(d.key, 'none', 'None')}`);
      break;
    case 'hours':
      body = hoursControl(d, v);
      break;
    case 'rules':
      return rulesControl(store.schema, d, v, helpBlock(d));
    default:
      body = (d.type === 'pct' || d.type === 'int' || d.type === 'float') && hasRange(d) ? sliderControl(d, v) : boxControl(d, v);
  }
  return html`<div class="${settingClass(d, 'setting')}" data-setting="${d.key}">${label}${body}${helpBlock(d)}</div>`;
}


// ---- Cards --------------------------------------------------------------------------------

function balanceLine(est) {
  if (!est) return '';
  if (est.usd === null || est.usd === undefined) {
    return html`<div class="amber">Never buys as set: ${est.how} — under Kraken's ~$5 minimum.</div>`;
  }
  const size = accountSize();
  return html`<div class="muted"><span title="${est.how}">Works from about ${money(est.usd, 0)}</span> · ${est.how}</div>
    ${size > 0 && size < est.usd ? html`<div class="amber">Your ${money(size, 0)} is under that — buys would come out below Kraken's ~$5 minimum and get skipped. Use more money, or set a fixed dollar amount per trade after picking it.</div>` : ''}`;
}

function presetsCard(eff) {
  const p = store.presets;
  if (!p || !Array.isArray(p.order)) return '';
  const active = activePreset(state.draft, store.config, eff, store.schema, p);
  const offMiddle = (store.schema?.quick?.sliders ?? []).some((s) => num(eff[s.key]) !== 0);
  const entries = p.order.map((name) => {
    const e = p.presets?.[name];
    if (!e) return '';
    const tf = e.fields?.timeframe;
    const isActive = name === active;
    return html`<button type="button" class="preset${isActive ? ' active' : ''}" data-preset="${name}">
      <div class="preset-head"><b>${e.name ?? name}</b> <span class="tag">${e.style}</span>
        ${isActive && offMiddle ? html`<span class="tag">adjusted above</span>` : ''}
        <span class="tag">${tf ?? 'any'}</span>
        ${isActive ? html`<span class="badge-active">ACTIVE</span>` : ''}</div>
      <div>${e.sub}</div>
      ${e.needs ? html`<div class="muted">Needs ${e.needs}${isNum(e.breakeven_move) ? ` · each trade must move ${pct(e.breakeven_move, 2)} to break even` : ''}</div>` : ''}
      ${balanceLine(e.min_balance)}
    </button>`;
  });
  return html`<div class="card presets-card"><h3>Start from a ready-made setup</h3>
    <p class="muted">Each one fills in every setting at once. You can change anything afterwards; nothing reaches the bot before Apply, and Discard puts it all back.</p>
    <div class="presets">${entries}</div></div>`;
}

function pickPreset(name) {
  const e = store.presets?.presets?.[name];
  if (!e) return;
  const saved = store.config ?? {};
  const next = { ...clone(e.fields ?? {}) };
  for (const list of Object.values(store.schema?.groups ?? {})) {
    for (const d of Array.isArray(list) ? list : []) {
      if (has(next, d.key) || KEPT_BY_PRESET.includes(d.key) || !has(d, 'default')) continue;
      if (!same(d.default, saved[d.key])) next[d.key] = clone(d.default);
    }
  }
  for (const s of store.schema?.quick?.sliders ?? []) next[s.key] = 0;
  next.quick_base = {};
  for (const k of Object.keys(next)) if (same(next[k], saved[k])) delete next[k];
  next.__preset = name;
  state.draft = next;
  resetQuick();
  repaint();
}

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

function notices(eff) {
  const out = [];
  const add = (colour, text) => out.push(html`<div class="notice ${colour}">${text}</div>`);
  const est = currentMinBalance();
  const size = accountSize();
  const be = breakevenMove(eff, store.schema?.fee_tiers);
  if (est && (est.usd === null || est.usd === undefined)) {
    const how = String(est.how ?? '');
    add('red', how.charAt(0).toUpperCase() + how.slice(1) + " — under Kraken's ~$5 minimum, so it will never buy. Raise the amount.");
  } else if (est && size > 0 && size < est.usd) {
    add('red', html`These settings work from about ${money(est.usd, 0)} (${est.how}). With ${money(size, 0)}, buys come out under Kraken's ~$5 minimum and get skipped. Use more money, or switch <b>How it decides trade size</b> to a set number of dollars.`);
  }
  out.push(html`<p class="muted">Every trade has to move ${pct(be, 2)} in your favour to cover the fees in and out before it makes any profit, and a setup that trades often pays that every time.</p>`);
  if (eff.timeframe === '15m' && be > 0.005) {
    add('amber', `On 15-minute candles at this fee tier, a typical move is smaller than the ${pct(be, 2)} break-even. The simulation will show what that does to the account — run it before going live.`);
  }
  if (eff.sl_mode === 'off') {
    add('red', 'Stop loss is OFF. Crypto never settles, so nothing else limits a losing trade except the time limit and the drawdown breaker.');
  }
  if (eff.entry_engine === 'dca') {
    const { exposure, drop, net } = dcaLadder(eff);
    const tail = net === null
      ? html` There is no safety net: past the last buy it just holds.`
      : html` The safety net sells the lot <b>${pct(eff.sl_pct, 1)}</b> under that last buy — about <b>${pct(net, 0)}</b> under the first.`;
    add(exposure > 0.5 || eff.sl_mode === 'off' ? 'red' : 'amber',
      html`DCA ladder: up to <b>${pct(exposure, 0)}</b> of the account can end up in one coin, with the last buy <b>${pct(drop, 1)}</b> under the first. That is the size of the drop it has to survive.${tail}`);
  }
  if (eff.entry_engine === 'grid') {
    const g = gridStep(eff, store.schema?.fee_tiers);
    add(g.net <= 0 ? 'red' : 'amber',
      `Grid step ${pct(g.step, 2)}${g.auto ? ` (range set automatically at ±${pct(g.w, 0)} of price)` : ''}; after fees each filled step keeps ${pct(g.net, 2)}.${g.net <= 0 ? ' That is nothing — add levels or widen the range.' : ''}`);
  }
  if (eff.entry_engine === 'rules') {
    const entry = Array.isArray(eff.rules_entry) ? eff.rules_entry : [];
    const exit = Array.isArray(eff.rules_exit) ? eff.rules_exit : [];
    const conds = (sets) => sets.reduce((n, s) => n + (Array.isArray(s) ? s.length : 0), 0);
    if (entry.length === 0) {
      add('red', 'The rule builder has no buy rules yet, so it will never buy. Add a condition under When to buy.');
    } else {
      const out2 = exit.length === 0 ? 'no sell rules'
        : `${plural(exit.length, 'way', 'ways')} out (${plural(conds(exit), 'condition', 'conditions')})`;
      add('amber', `Your rules: ${plural(entry.length, 'way', 'ways')} in (${plural(conds(entry), 'condition', 'conditions')}), ${out2}. Every filter, the safety net and the brakes still apply. Each extra condition means fewer trades and more chance of fitting the past, so check the held-back quarter of a backtest.`);
    }
    if (exit.length === 0 && !(num(eff.tp_pct) > 0) && !(num(eff.time_exit_hours) > 0)) {
      add(eff.sl_mode === 'off' ? 'red' : 'amber', 'No sell rules, no profit target and no time limit: the only way out of a trade is the safety net.');
    }
    if (eff.market_mode === 'futures') add('amber', 'The rule builder only buys (no selling first), even in futures practice mode.');
  }
  if (eff.market_mode === 'futures') {
    add('amber', 'Futures is simulation only. Kraken has no futures API for US customers yet, so the live bot refuses to start on futures.');
  }
  return out;
}

function summaryCard(eff) {
  const be = breakevenMove(eff, store.schema?.fee_tiers);
  const pairs = Array.isArray(eff.pairs) ? eff.pairs.map((p) => String(p).replace('/USD', '')) : [];
  const est = currentMinBalance();
  const metric = (label, value, red = false) => html`<div class="metric"><div class="muted">${label}</div><div class="${red ? 'neg' : ''}">${value}</div></div>`;
  const metrics = [
    metric('It buys by', optionLabel('entry_engine', eff.entry_engine)),
    metric('Looking at', `${eff.timeframe ?? '—'} candles`),
    metric('Coins', pairs.length ? pairs.join(', ') : '—'),
    metric('A trade must move', pct(be, 2), be >= 0.01),
    eff.sl_mode === 'off' ? metric('Safety net', 'NONE', true) : metric('Safety net', optionLabel('sl_mode', eff.sl_mode)),
  ];
  if (est) {
    const asSaved = dirty() && !state.draft.__preset && !state.draft.__minbal;
    const never = est.usd === null || est.usd === undefined;
    const size = accountSize();
    metrics.push(metric(asSaved ? 'Works from (as saved)' : 'Works from about', never ? 'never' : money(est.usd, 0), never || (size > 0 && size < est.usd)));
  }
  return html`<div class="card summary-card"><h3>What you have set up</h3><div class="metrics">${metrics}</div>${notices(eff)}</div>`;
}

function groupSection(g, eff) {
  if (g.key === 'sim' && live()) return '';
  const list = store.schema?.groups?.[g.key];
  const shown = (Array.isArray(list) ? list : []).filter((d) => isShown(d, eff, live()));
  if (shown.length === 0) return '';
  const changed = shown.filter((d) => has(state.draft, d.key)).length;
  const open = state.openGroups.get(g.key);
  return html`<section class="card group" data-group="${g.key}">
    <button type="button" class="group-head" data-fold="${g.key}" aria-expanded="${String(open)}">
      <span class="chev">${open ? '▾' : '▸'}</span><span><b>${g.title}</b><br><span class="muted">${g.line}</span></span>
      ${changed > 0 ? html`<span class="badge-changed">${changed} changed</span>` : ''}</button>
    ${open ? html`<div class="group-body">${shown.map((d) => control(d, eff))}</div>` : ''}</section>`;
}

function draftBar() {
  if (!dirty()) return '';
  const saved = store.config ?? {};
  const n = Object.keys(state.draft).filter((k) => !isBook(k) && k !== 'quick_base').length;
  let note = '';
  if (!live()) {
    if (has(state.draft, 'timeframe') && state.draft.timeframe !== saved.timeframe) note = ' · a new chart speed starts a fresh practice run';
    else if (has(state.draft, 'sim_start_balance') && !same(state.draft.sim_start_balance, saved.sim_start_balance)) note = ' · new practice money starts a fresh practice run';
  }
  // one Apply at a time: the buttons wait while a request is out
  const busy = store.busy ? new Markup(' disabled') : '';
  const refused = state.refusal ? html`<span class="apply-refused" role="alert">${state.refusal.text}</span>` : '';
  return html`<div class="draft-bar"><span><b class="amber">${n} ${n === 1 ? 'change' : 'changes'} not sent yet</b>${note}</span>
    <span class="draft-buttons">${refused}<button type="button" class="btn" data-discard${busy}>Discard</button><button type="button" class="btn btn-primary" data-apply${busy}>Apply</button></span></div>`;
}

// ---- Apply --------------------------------------------------------------------------------

async function applyDraft() {
  const fields = {};
  for (const [k, v] of Object.entries(state.draft)) if (!isBook(k)) fields[k] = v;
  const saved = store.config ?? {};
  const decision = applyDecision(fields, saved, live());
  if (decision === 'nothing') return;
  let ok = true;
  if (decision === 'switch') {
    ok = await confirmModal(`Switch the live bot to ${optionLabel('timeframe', fields.timeframe)} candles?`,
      'This only works while the live bot has no open trade and no order waiting on Kraken; otherwise nothing changes and the bot says what is still open. The budget, past trades and history stay, and the new candle size is watched from now on.',
      'Switch chart speed', false);
  } else if (decision === 'reset-money') {
    ok = await confirmModal(`Start a fresh practice run with ${money(fields.sim_start_balance, plainDecimals(fields.sim_start_balance))}?`,
      'The practice account takes a new starting amount only at the start of a run. The current run (balance, open trades, history) is set aside and kept, not deleted, and the bot starts again with these settings from the most recent candle.',
      'Start a fresh practice run', true);
  } else if (decision === 'reset-speed') {
    ok = await confirmModal(`Switch to ${optionLabel('timeframe', fields.timeframe)} candles?`,
      'Changing the chart speed starts a fresh practice run. The current run is set aside and kept, not deleted.',
      'Start a fresh practice run', true);
  }
  if (!ok) return;
  try {
    if (decision === 'reset-money' || decision === 'reset-speed') await store.reset(fields);
    else await store.patch(fields);
  } catch (e) {
    // The banner at the top keeps the reason too; here it goes where the user is looking.
    refuse(e?.message ?? String(e));
    return;
  }
  resetControlsDraft();
  repaint();
}

// Shows a refused Apply beside its button and brings the setting it names into view,
// opening that setting's group; the draft stays for correcting.
function refuse(text) {
  const groups = store.schema?.groups ?? {};
  const keys = Object.values(groups).flatMap((list) => (Array.isArray(list) ? list.map((d) => d.key) : []));
  const key = refusedKey(text, keys);
  state.refusal = { text, key };
  if (key) {
    const group = Object.keys(groups).find((g) => groups[g].some?.((d) => d.key === key));
    if (group) state.openGroups.set(group, true);
    state.scrollTo = key;
  }
  repaint();
}

// ---- Behaviour ----------------------------------------------------------------------------

function stageNumber(key, text) {
  const d = describe(key);
  if (!d) return;
  const n = readBox(text);
  if (!Number.isFinite(n)) {
    repaint();
    return;
  }
  const factor = d.type === 'pct' ? 100 : 1;
  let v = n / factor;
  const eff = effective();
  const sliding = (d.type === 'pct' || d.type === 'int' || d.type === 'float') && hasRange(d);
  if (sliding) {
    v = Math.min(Math.max(v, d.min), d.max);
    const at = isNum(eff[key]) ? eff[key] : d.min;
    if (v === at) {
      repaint();
      return;
    }
  } else if (Math.abs(v - num(eff[key])) <= 1e-9) {
    repaint();
    return;
  }
  if (d.type === 'int') v = Math.round(v);
  stage({ [key]: v });
}

function toggleList(key, value) {
  const d = describe(key);
  const cur = effective()[key];
  const list = Array.isArray(cur) ? [...cur] : [];
  const i = list.findIndex((x) => same(x, value));
  if (i >= 0) list.splice(i, 1);
  else list.push(value);
  const numeric = d?.type === 'hours' || d?.type === 'days';
  list.sort(numeric ? (a, b) => a - b : (a, b) => (String(a) < String(b) ? -1 : String(a) > String(b) ? 1 : 0));
  stage({ [key]: list });
}

function fillList(key, which) {
  const d = describe(key);
  const range = (n) => Array.from({ length: n }, (_, i) => i);
  let list = [];
  if (which === 'us') list = [13, 14, 15, 16, 17, 18, 19, 20];
  else if (which === 'all') list = d?.type === 'hours' ? range(24) : d?.type === 'days' ? range(7) : [...(d?.options ?? [])];
  stage({ [key]: list });
}

function wire(el) {
  if (wired.has(el)) return;
  wired.add(el);
  wireQuick(el, context);
  wireRules(el, () => store.schema, (key) => effective()[key], stage, repaint);
  el.addEventListener('click', (e) => {
    const t = e.target instanceof Element ? e.target : null;
    const b = t?.closest('[data-set],[data-toggle],[data-list],[data-fold],[data-preset],[data-discard],[data-apply]');
    if (!b || !el.contains(b) || b.disabled) return;
    if (b.hasAttribute('data-set')) stage({ [b.dataset.set]: JSON.parse(b.dataset.value) });
    else if (b.hasAttribute('data-toggle')) toggleList(b.dataset.toggle, JSON.parse(b.dataset.value));
    else if (b.hasAttribute('data-list')) fillList(b.dataset.list, b.dataset.which);
    else if (b.hasAttribute('data-fold')) {
      state.openGroups.set(b.dataset.fold, !state.openGroups.get(b.dataset.fold));
      repaint();
    } else if (b.hasAttribute('data-preset')) pickPreset(b.dataset.preset);
    else if (b.hasAttribute('data-discard')) {
      resetControlsDraft();
      repaint();
    } else if (b.hasAttribute('data-apply')) applyDraft();
  });
  el.addEventListener('input', (e) => {
    const t = e.target;
    if (!(t instanceof HTMLInputElement) || !t.matches('[data-range]')) return;
    const box = el.querySelector(`[data-num="${CSS.escape(t.dataset.range)}"]`);
    if (box) box.value = Number(t.value).toFixed(Number(t.dataset.dec));
  });
  el.addEventListener('change', (e) => {
    const t = e.target;
    if (!(t instanceof Element)) return;
    if (t.matches('[data-range]')) {
      const d = describe(t.dataset.range);
      let v = +(Number(t.value) / (d?.type === 'pct' ? 100 : 1)).toPrecision(12);
      if (d?.type === 'int') v = Math.round(v);
      stage({ [t.dataset.range]: v });
    } else if (t.matches('[data-num]')) stageNumber(t.dataset.num, t.value);
    else if (t.matches('[data-select]')) stage({ [t.dataset.select]: t.value });
  });
  el.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && e.target instanceof HTMLInputElement && e.target.matches('[data-num]')) {
      e.preventDefault();
      e.target.blur();
    }
  });
}

export function renderControls(el) {
  state.root = el;
  wire(el);
  setToggleHandler(repaint);
  if (!store.config || !store.schema?.groups) {
    el.replaceChildren();
    const p = document.createElement('p');
    p.className = 'muted';
    p.textContent = store.waitingText;
    el.append(p);
    return;
  }
  const eff = effective();
  const ctx = context();
  paint(el, html`<div class="controls">
    ${quickCard(ctx)}
    ${presetsCard(eff)}
    ${summaryCard(eff)}
    ${GROUP_META.map((g) => groupSection(g, eff))}
    ${draftBar()}
  </div>`);
  if (state.scrollTo !== null) {
    el.querySelector(`[data-setting="${CSS.escape(state.scrollTo)}"]`)?.scrollIntoView({ block: 'center' });
    state.scrollTo = null;
  }
}
