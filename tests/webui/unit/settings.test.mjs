// The settings editor's pure rules: show/hide, equality, the active preset, break-even, the
// DCA and grid figures, the Apply decision and the setting a refusal names, the money slider's range and rounding, and the
// rule builder's edits and sentences.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const c = await import('../../../webui/js/views/controls.js');
const q = await import('../../../webui/js/views/controls/quick.js');
const r = await import('../../../webui/js/views/controls/rules.js');

test('visible: each show/hide rule on and off', () => {
  const cases = [
    ['sl_pct', { sl_mode: 'fixed' }, true],
    ['sl_pct', { sl_mode: 'atr' }, false],
    ['sl_pct', { sl_mode: 'atr', entry_engine: 'dca' }, true],
    ['sl_pct', { sl_mode: 'off', entry_engine: 'dca' }, false],
    ['sl_atr_mult', { sl_mode: 'atr' }, true],
    ['trail_pct', { trail_enabled: false }, false],
    ['time_exit_min_profit_pct', { time_exit_hours: 0 }, false],
    ['time_exit_min_profit_pct', { time_exit_hours: 48 }, true],
    ['trend_filter_len', { trend_filter: 'off' }, false],
    ['volume_mult', { volume_confirm: true }, true],
    ['risk_per_trade_pct', { sizing_mode: 'fixed_pct' }, false],
    ['position_pct', { sizing_mode: 'risk', sl_mode: 'off' }, true],
    ['position_pct', { sizing_mode: 'risk', sl_mode: 'atr' }, false],
    ['position_usd', { sizing_mode: 'fixed_usd' }, true],
    ['leverage', { market_mode: 'spot' }, false],
    ['taker_fee_pct', { fee_tier: 'custom' }, true],
    ['exit_on_opposite_signal', { entry_engine: 'rules' }, false],
    ['ema_fast', {}, true],
  ];
  for (const [key, s, want] of cases) assert.equal(c.visible(key, s, false), want, `${key} ${JSON.stringify(s)}`);
  assert.equal(c.visible('live_budget_usd', {}, false), false);
  assert.equal(c.visible('live_budget_usd', {}, true), true);
  assert.equal(c.isShown({ key: 'ema_fast', engines: ['trend'] }, { entry_engine: 'dip' }, false), false);
  assert.equal(c.isShown({ key: 'tp_pct' }, { entry_engine: 'dip' }, false), true);
});

test('same: numbers within 1e-9, lists in any order, objects in any key order', () => {
  const cases = [
    [0.1 + 0.2, 0.3, true],
    [1, 1.00001, false],
    [[3, 1, 2], [1, 2, 3], true],
    [['a'], ['a', 'b'], false],
    [{ a: 1, b: [2] }, { b: [2], a: 1 }, true],
    [{}, {}, true],
    ['4h', '4h', true],
    [true, 1, false],
    [null, 0, false],
  ];
  for (const [a, b, want] of cases) assert.equal(c.same(a, b), want, `${JSON.stringify(a)} ~ ${JSON.stringify(b)}`);
});

test('the active preset: picked name first, then the first match over the base', () => {
  const presets = {
    order: ['a', 'b', 'custom'],
    presets: { a: { fields: { entry_engine: 'trend', ema_fast: 12 } }, b: { fields: { entry_engine: 'dip' } }, custom: { fields: {} } },
  };
  const saved = { entry_engine: 'trend', ema_fast: 14 };
  const schema = { quick_base: { ema_fast: 12 } };
  // the saved settings were moved by a slider; the base laid over them is preset a
  assert.equal(c.activePreset({}, saved, saved, schema, presets), 'a');
  // a dirty draft without an answer's base compares the settings as they are
  assert.equal(c.activePreset({ ema_fast: 13 }, saved, { ...saved, ema_fast: 13 }, schema, presets), null);
  assert.equal(c.activePreset({ entry_engine: 'dip' }, saved, { entry_engine: 'dip' }, schema, presets), 'b');
  assert.equal(c.activePreset({ __qbase: { ema_fast: 12 }, quick_size: 1 }, saved, saved, schema, presets), 'a');
  assert.equal(c.activePreset({ __preset: 'b' }, saved, saved, schema, presets), 'b');
  assert.equal(c.activePreset({}, saved, saved, schema, null), null);
});

test('break-even move, DCA ladder and grid step', () => {
  const tiers = { tier1: { maker: 0.004, taker: 0.008 }, custom: { maker: null, taker: null } };
  const cases = [
    [{ fee_tier: 'tier1', order_type: 'limit', slippage_bps: 5 }, 0.008],
    [{ fee_tier: 'tier1', order_type: 'market', slippage_bps: 5 }, 0.017],
    [{ fee_tier: 'custom', maker_fee_pct: 0.001, taker_fee_pct: 0.002, order_type: 'market' }, 0.004],
    [{ fee_tier: 'custom', order_type: 'limit' }, 0],
  ];
  for (const [s, want] of cases) assert.ok(Math.abs(c.breakevenMove(s, tiers) - want) < 1e-12, JSON.stringify(s));

  const dca = { dca_max_safety_orders: 3, dca_volume_scale: 1, dca_step_scale: 1, dca_base_pct: 0.02, dca_safety_pct: 0.02, dca_step_pct: 0.02, sl_pct: 0.05, sl_mode: 'fixed' };
  const l = c.dcaLadder(dca);
  assert.ok(Math.abs(l.exposure - 0.08) < 1e-12 && Math.abs(l.drop - 0.06) < 1e-12);
  assert.ok(Math.abs(l.net - (1 - 0.94 * 0.95)) < 1e-12);
  assert.equal(c.dcaLadder({ ...dca, sl_mode: 'off' }).net, null);

  const g = c.gridStep({ grid_levels: 10, grid_auto_range_pct: 0.08, fee_tier: 'tier1' }, tiers);
  assert.ok(g.auto && Math.abs(g.step - 0.0162) < 0.0001, String(g.step));
  assert.ok(Math.abs(g.net - (g.step - 0.008)) < 1e-12);
  const fixed = c.gridStep({ grid_levels: 0, grid_low: 100, grid_high: 100.5, fee_tier: 'tier1' }, tiers);
  assert.ok(!fixed.auto && Math.abs(fixed.step - 0.005) < 1e-9 && fixed.net < 0);
});

test('the Apply decision', () => {
  const saved = { timeframe: '4h', sim_start_balance: 1000 };
  const cases = [
    [{}, false, 'nothing'],
    [{ ema_fast: 10 }, false, 'patch'],
    [{ timeframe: '4h' }, false, 'patch'],
    [{ timeframe: '1h' }, true, 'switch'],
    [{ timeframe: '1h' }, false, 'reset-speed'],
    [{ timeframe: '1h', sim_start_balance: 5000 }, false, 'reset-speed'],
    [{ sim_start_balance: 5000 }, false, 'reset-money'],
    [{ sim_start_balance: 1000 + 1e-12 }, false, 'patch'],
    [{ sim_start_balance: 5000 }, true, 'patch'],
  ];
  for (const [fields, live, want] of cases) assert.equal(c.applyDecision(fields, saved, live), want, JSON.stringify(fields));
});

test('the setting a refused Apply names', () => {
  const keys = ['sl_pct', 'trail_pct', 'position_usd', 'position_pct', 'pairs'];
  const cases = [
    ['bad config: position_usd=-50 must not be negative', 'position_usd'],
    ['bad config: trail_pct=2 must be at most 0.5; sl_pct=-1 must not be negative', 'trail_pct'],
    ['position_pct is too large', 'position_pct'],
    ['bad config: my_position_usd=1', null],
    ['BTC/USD still has an open trade', null],
  ];
  for (const [text, want] of cases) assert.equal(c.refusedKey(text, keys), want, text);
});

test('money slider range and typed amounts', () => {
  const cases = [
    [1000, 1000, false, 5000, 25],
    [3000, 1000, false, 10000, 100],
    [60000, 1000, false, 200000, 100],
    [0, 0, true, 500, 5],
    [300, 0, true, 1000, 25],
    [10, 40000, false, 100000, 100],
  ];
  for (const [v, saved, live, top, step] of cases) {
    assert.equal(q.niceMax(v, saved, live), top, `${v}/${saved}`);
    assert.equal(q.moneyStep(top), step);
  }
  for (const [v, want] of [[12.345, 12.35], [12.346, 12.35], [12.344, 12.34], [1.005, 1.01], [0.125, 0.13], [7, 7], [1e21, 1e21]]) {
    assert.equal(q.roundCents(v), want, String(v));
  }
  assert.equal(q.readMoney('$1,250.5'), 1250.5);
  assert.ok(Number.isNaN(q.readMoney('')) && Number.isNaN(q.readMoney('abc')));
  assert.equal(c.readBox(' 12.5 %'), 12.5);
  assert.ok(Number.isNaN(c.readBox('twelve')));
});

test('values the Quick adjust rows show', () => {
  const cases = [
    [{ type: 'pct', step: 0.0001 }, 0.0125, '1.25%'],
    [{ type: 'pct', step: 0.0025 }, 0.0125, '1.3%'],
    [{ type: 'pct', step: 0.005 }, 0.035, '3.5%'],
    [{ type: 'pct', step: 0.01 }, 0.1, '10%'],
    [{ type: 'usd' }, 250, '$250'],
    [{ type: 'int' }, 19.6, '20'],
    [{ type: 'float', key: 'volume_mult' }, 1.5, '1.5×'],
    [{ type: 'float', key: 'dca_step_scale' }, 1.2, '1.2'],
    [{ type: 'float', key: 'x' }, 2, '2'],
    [{ type: 'pct' }, undefined, '—'],
  ];
  for (const [d, v, want] of cases) assert.equal(q.quickValue(d, v), want);
});

const schema = {
  rule_indicators: {
    value: { group: 'Numbers', scale: 'number', label: 'A number', short: '{v}', params: [] },
    price: { group: 'Price', scale: 'price', label: 'Price', short: 'price', params: [] },
    sma: { group: 'Price', scale: 'price', label: 'Average', short: 'SMA({n})', params: [{ key: 'n', label: 'candles', min: 2, max: 300, step: 1, default: 50 }] },
    rsi: { group: 'Gauges', scale: 'gauge', label: 'RSI', short: 'RSI({n})', hint: 30, params: [{ key: 'n', label: 'candles', min: 2, max: 50, step: 1, default: 14 }] },
    mfi: { group: 'Gauges', scale: 'gauge', label: 'MFI', short: 'MFI({n})', hint: 20, params: [{ key: 'n', label: 'candles', min: 2, max: 50, step: 1, default: 14 }] },
    stoch: { group: 'Gauges', scale: 'gauge', label: 'Stoch', short: 'stoch({n},{k})', params: [{ key: 'n', label: 'candles', min: 2, max: 50, step: 1, default: 14 }, { key: 'k', label: 'smooth', min: 1, max: 9, step: 0.1, default: 3 }] },
  },
  rule_ops: { '>': 'is above', '<': 'is below', crosses_above: 'crosses above', crosses_below: 'crosses below' },
  rule_scales: { price: 'a price', gauge: 'a 0–100 reading' },
};
const rsiBelow30 = () => [[{ left: { ind: 'rsi', n: 14, ago: 0 }, op: '<', right: { ind: 'value', v: 30 } }]];

test('rule builder: a new left indicator and the right side', () => {
  const at = { s: 0, c: 0, side: 'left', kind: 'indicator' };
  // price average has no hint and another scale: the number becomes 0, not 30
  assert.deepEqual(r.editRules(schema, rsiBelow30(), { ...at, ind: 'sma' })[0][0],
    { left: { ind: 'sma', n: 50, ago: 0 }, op: '<', right: { ind: 'value', v: 0 } });
  // gauge to gauge: a number takes the new hint
  assert.deepEqual(r.editRules(schema, rsiBelow30(), { ...at, ind: 'mfi' })[0][0].right, { ind: 'value', v: 20 });
  // gauge to a gauge without a hint keeps the number
  assert.deepEqual(r.editRules(schema, rsiBelow30(), { ...at, ind: 'stoch' })[0][0].right, { ind: 'value', v: 30 });
  // an indicator on the right survives a same-scale change and becomes a number otherwise
  const priceOverSma = [[{ left: { ind: 'price', ago: 0 }, op: '>', right: { ind: 'sma', n: 200, ago: 0 } }]];
  assert.deepEqual(r.editRules(schema, priceOverSma, { ...at, ind: 'sma' })[0][0].right, { ind: 'sma', n: 200, ago: 0 });
  assert.deepEqual(r.editRules(schema, priceOverSma, { ...at, ind: 'rsi' })[0][0].right, { ind: 'value', v: 30 });
  // picking a number on the right takes the left side's hint
  assert.deepEqual(r.editRules(schema, priceOverSma, { ...at, side: 'right', ind: 'value' })[0][0].right, { ind: 'value', v: 0 });
  assert.deepEqual(r.editRules(schema, rsiBelow30(), { ...at, side: 'right', ind: 'mfi' })[0][0].right, { ind: 'mfi', n: 14, ago: 0 });
});

test('rule builder: typed numbers, limits and structure edits', () => {
  const cond = { s: 0, c: 0 };
  const cases = [
    [{ kind: 'param', side: 'left', param: 'n', text: '500' }, (v) => v[0][0].left.n, 50],
    [{ kind: 'param', side: 'left', param: 'n', text: '14.26' }, (v) => v[0][0].left.n, 14],
    [{ kind: 'ago', side: 'left', text: '75' }, (v) => v[0][0].left.ago, 50],
    [{ kind: 'ago', side: 'left', text: '-3' }, (v) => v[0][0].left.ago, 0],
    [{ kind: 'number', side: 'right', text: '1,250 $' }, (v) => v[0][0].right.v, 1250],
    [{ kind: 'earlier', side: 'left' }, (v) => v[0][0].left.ago, 1],
    [{ kind: 'op', op: 'crosses_above' }, (v) => v[0][0].op, 'crosses_above'],
    [{ kind: 'addCondition' }, (v) => v[0].length, 2],
    [{ kind: 'addSet' }, (v) => v.length, 2],
    [{ kind: 'removeCondition' }, (v) => v.length, 0],
    [{ kind: 'removeSet' }, (v) => v.length, 0],
  ];
  for (const [edit, read, want] of cases) assert.deepEqual(read(r.editRules(schema, rsiBelow30(), { ...cond, ...edit })), want, JSON.stringify(edit));
  const stoch = [[{ left: { ind: 'stoch', n: 14, k: 3, ago: 0 }, op: '>', right: { ind: 'value', v: 80 } }]];
  assert.equal(r.editRules(schema, stoch, { ...cond, kind: 'param', side: 'left', param: 'k', text: '4.26' })[0][0].left.k, 4.3);
  for (const edit of [{ kind: 'number', side: 'right', text: 'abc' }, { kind: 'param', side: 'left', param: 'zz', text: '5' }, { kind: 'ago', side: 'left', text: '' }]) {
    assert.equal(r.editRules(schema, rsiBelow30(), { ...cond, ...edit }), null, JSON.stringify(edit));
  }
  // a fresh condition: RSI with its defaults, below its hint
  assert.deepEqual(r.editRules(schema, [], { s: 0, c: 0, kind: 'addSet' }),
    [[{ left: { ind: 'rsi', n: 14, ago: 0 }, op: '<', right: { ind: 'value', v: 30 } }]]);
  assert.deepEqual(r.limitsOf({}), { sets: 5, conditions: 8, ago_max: 50 });
});

test('rule sentences and scale warnings', () => {
  const set = [
    { left: { ind: 'price', ago: 0 }, op: '>', right: { ind: 'sma', n: 200, ago: 0 } },
    { left: { ind: 'sma', n: 20, ago: 1 }, op: 'crosses_below', right: { ind: 'value', v: 12345.5 } },
    { left: { ind: 'rsi', n: 3, ago: 5 }, op: '<', right: { ind: 'nope' } },
    { left: { ind: 'stoch', n: 9, k: 2, ago: 0 }, op: '<', right: { ind: 'price', ago: 0 } },
  ];
  assert.equal(r.describeSet(schema, set),
    'price is above SMA(200) and SMA(20) 1 candle ago crosses below 12,345.5 and RSI(3) 5 candles ago is below ? and stoch(9,2) is below price');
  assert.equal(r.describeOperand(schema, { ind: 'value', v: 999 }), '999');
  assert.equal(r.scaleWarning(schema, set[0], 1), null);
  assert.equal(r.scaleWarning(schema, set[1], 2), null);
  assert.equal(r.scaleWarning(schema, set[3], 4),
    'Condition 4 compares Stoch (a 0–100 reading) with Price (a price). Those are different scales, so it will be true nearly always or never.');
});

test('rule builder markup: texts from the engine stay text, in text and in attributes', () => {
  const evil = '"><img src=x onerror=alert(1)>';
  const hostile = {
    ...schema,
    rule_indicators: {
      ...schema.rule_indicators,
      rsi: { ...schema.rule_indicators.rsi, group: evil, label: evil, help: evil, params: [{ key: evil, label: evil, min: 2, max: 50, step: 1, default: 14 }] },
    },
  };
  const out = String(r.rulesControl(hostile, { key: 'rules_entry', label: evil }, rsiBelow30(), ''));
  assert.ok(!out.includes('<img'), out);
  assert.ok(out.includes('&quot;&gt;&lt;img src=x onerror=alert(1)&gt;'));
});
