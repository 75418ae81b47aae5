// The rule builder: the control of the two rule-list settings (when to buy, when to sell).
// It lays out the indicator vocabulary of the settings description, turns clicks into a new
// rule list and stages it into the Controls draft; the engine validates the list on Apply.

import { html, Markup } from '../../util.js';

const DEFAULT_LIMITS = { sets: 5, conditions: 8, ago_max: 50 };

const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const clone = (v) => JSON.parse(JSON.stringify(v ?? null));

export function limitsOf(schema) {
  const l = isObj(schema?.rule_limits) ? schema.rule_limits : {};
  const pick = (k) => (Number.isFinite(l[k]) ? l[k] : DEFAULT_LIMITS[k]);
  return { sets: pick('sets'), conditions: pick('conditions'), ago_max: pick('ago_max') };
}

const catalogue = (schema) => (isObj(schema?.rule_indicators) ? schema.rule_indicators : {});

// ---- Pure edits ---------------------------------------------------------------------------

export function freshNumber(schema, indKey) {
  const hint = catalogue(schema)[indKey]?.hint;
  return { ind: 'value', v: Number.isFinite(hint) ? hint : 0 };
}

export function freshOperand(schema, indKey, hintFrom = indKey) {
  if (indKey === 'value') return freshNumber(schema, hintFrom);
  const out = { ind: indKey };
  for (const p of catalogue(schema)[indKey]?.params ?? []) out[p.key] = p.default;
  out.ago = 0;
  return out;
}

export function freshCondition(schema) {
  return { left: freshOperand(schema, 'rsi'), op: '<', right: freshNumber(schema, 'rsi') };
}

// Reads a typed number the way every box of the builder does; NaN when it is not one.
export function readNumber(text) {
  const t = String(text ?? '').replace(/[,%\s×x$]/g, '');
  return t === '' ? NaN : Number(t);
}

const asSets = (value) => (Array.isArray(value) ? value.filter(Array.isArray) : []);
const tidy = (sets) => sets.filter((s) => s.length > 0);

// Applies one edit to a rule list and gives the new list (empty sets dropped), or null when
// the edit reads a bad number and nothing may be staged. `edit.s`/`edit.c` address a set and
// a condition, `edit.side` is "left" or "right".
export function editRules(schema, value, edit) {
  const sets = clone(asSets(value));
  const cat = catalogue(schema);
  const lim = limitsOf(schema);
  const cond = sets[edit.s]?.[edit.c];
  switch (edit.kind) {
    case 'indicator': {
      if (!cond) return null;
      const side = edit.side;
      if (side === 'right') {
        cond.right = freshOperand(schema, edit.ind, edit.ind === 'value' ? cond.left?.ind : edit.ind);
      } else {
        const before = cat[cond.left?.ind];
        cond.left = freshOperand(schema, edit.ind);
        const left = cat[edit.ind];
        const right = cond.right;
        if (isObj(right) && right.ind !== 'value') {
          const rs = cat[right.ind]?.scale;
          if (rs !== 'number' && rs !== left?.scale) cond.right = freshNumber(schema, edit.ind);
        } else if (isObj(right)) {
          // a number only keeps its meaning on the same scale: the new hint, else 0 on another
          if (Number.isFinite(left?.hint)) right.v = left.hint;
          else if (before?.scale !== left?.scale) right.v = 0;
        }
      }
      break;
    }
    case 'op':
      if (!cond) return null;
      cond.op = edit.op;
      break;
    case 'number': {
      const n = readNumber(edit.text);
      if (!cond || !Number.isFinite(n)) return null;
      cond[edit.side].v = n;
      break;
    }
    case 'param': {
      const n = readNumber(edit.text);
      const operand = cond?.[edit.side];
      const p = (cat[operand?.ind]?.params ?? []).find((q) => q.key === edit.param);
      if (!p || !Number.isFinite(n)) return null;
      let x = Math.min(Math.max(n, p.min), p.max);
      x = p.step === 1 ? Math.round(x) : Math.round(x * 10) / 10;
      operand[edit.param] = x;
      break;
    }
    case 'ago': {
      const n = readNumber(edit.text);
      if (!cond || !Number.isFinite(n)) return null;
      cond[edit.side].ago = Math.min(Math.max(Math.round(n), 0), lim.ago_max);
      break;
    }
    case 'earlier':
      if (!cond) return null;
      cond[edit.side].ago = 1;
      break;
    case 'removeCondition':
      if (!cond) return null;
      sets[edit.s].splice(edit.c, 1);
      break;
    case 'addCondition':
      if (!sets[edit.s]) return null;
      sets[edit.s].push(freshCondition(schema));
      break;
    case 'removeSet':
      sets.splice(edit.s, 1);
      break;
    case 'addSet':
      sets.push([freshCondition(schema)]);
      break;
    default:
      return null;
  }
  return tidy(sets);
}

// ---- Sentences ------------------------------------------------------------------------------

const thousands = (v) => {
  if (typeof v !== 'number' || Math.abs(v) < 1000) return String(v);
  const [int, frac] = String(v).split('.');
  const sign = int.startsWith('-') ? '-' : '';
  const digits = int.replace('-', '').replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  return sign + digits + (frac ? '.' + frac : '');
};

export function describeOperand(schema, operand) {
  const entry = catalogue(schema)[operand?.ind];
  if (!entry) return '?';
  let text = String(entry.short ?? '')
    .replace('{n}', () => String(operand.n))
    .replace('{k}', () => String(operand.k))
    .replace('{v}', () => thousands(operand.v));
  const ago = operand.ago;
  if (ago > 0) text += ` ${ago}${ago === 1 ? ' candle ago' : ' candles ago'}`;
  return text;
}

export function describeSet(schema, set) {
  const ops = isObj(schema?.rule_ops) ? schema.rule_ops : {};
  return (Array.isArray(set) ? set : [])
    .map((c) => [describeOperand(schema, c.left), ops[c.op] ?? c.op, describeOperand(schema, c.right)].join(' '))
    .join(' and ');
}

export function scaleWarning(schema, cond, i) {
  const cat = catalogue(schema);
  const l = cat[cond?.left?.ind];
  const r = cat[cond?.right?.ind];
  if (!l || !r || l.scale === 'number' || r.scale === 'number' || l.scale === r.scale) return null;
  const phrases = isObj(schema?.rule_scales) ? schema.rule_scales : {};
  return (
    `Condition ${i} compares ${l.label} (${phrases[l.scale] ?? l.scale}) with ${r.label} ` +
    `(${phrases[r.scale] ?? r.scale}). Those are different scales, so it will be true nearly always or never.`
  );
}

// ---- Markup ---------------------------------------------------------------------------------

function picker(schema, operand, withValue) {
  const cat = catalogue(schema);
  const groups = new Map();
  for (const [key, e] of Object.entries(cat)) {
    if (key === 'value' && !withValue) continue;
    const g = e.group ?? '';
    if (!groups.has(g)) groups.set(g, []);
    groups.get(g).push(html`<option value="${key}"${key === operand?.ind ? new Markup(' selected') : ''}>${e.label ?? key}</option>`);
  }
  const body = Array.from(groups, ([g, opts]) => html`<optgroup label="${g}">${opts}</optgroup>`);
  return html`<select data-rule="indicator" title="${cat[operand?.ind]?.help ?? ''}">${body}</select>`;
}

const box = (kind, value, param = null) =>
  html`<input type="text" class="rule-num" inputmode="decimal" data-rule="${kind}"${param === null ? '' : html` data-param="${param}"`} value="${String(value ?? '')}">`;

function operandMarkup(schema, operand, side) {
  const withValue = side === 'right';
  const entry = catalogue(schema)[operand?.ind];
  const parts = [picker(schema, operand, withValue)];
  if (operand?.ind === 'value') {
    parts.push(box('number', operand.v));
  } else {
    for (const p of entry?.params ?? []) {
      parts.push(html`<label class="rule-param">${p.label} ${box('param', operand[p.key] ?? p.default, p.key)}</label>`);
    }
    if (operand?.ago > 0) parts.push(html`<label class="rule-param">${box('ago', operand.ago)} candles ago</label>`);
    else parts.push(html`<button type="button" class="quiet-link" data-rule="earlier" title="Compare with this value from earlier candles — e.g. an average today versus 5 candles ago means it is rising">earlier…</button>`);
  }
  return html`<span class="rule-operand" data-side="${side}">${parts}</span>`;
}

export function rulesControl(schema, desc, value, helpBlock) {
  const sets = asSets(value);
  const lim = limitsOf(schema);
  const verb = desc.key === 'rules_entry' ? 'Buy' : 'Sell';
  const ops = isObj(schema?.rule_ops) ? schema.rule_ops : {};
  const setBlocks = sets.map((set, s) => {
    const rows = set.map((c, ci) => {
      const opts = Object.entries(ops).map(([k, label]) => html`<option value="${k}"${k === c.op ? new Markup(' selected') : ''}>${label}</option>`);
      return html`<div class="rule-row" data-c="${ci}">${operandMarkup(schema, c.left, 'left')}<select data-rule="op">${opts}</select>${operandMarkup(schema, c.right, 'right')}<button type="button" class="rule-x" data-rule="removeCondition" title="Remove this condition">×</button></div>`;
    });
    const warnings = set.map((c, ci) => scaleWarning(schema, c, ci + 1)).filter(Boolean);
    return html`${s > 0 ? html`<div class="rule-or">or</div>` : ''}<div class="rule-set" data-s="${s}">
      <div class="rule-head"><span>${sets.length > 1 ? `Way ${s + 1} — every one of these is true` : 'every one of these is true'}</span><button type="button" class="quiet-link" data-rule="removeSet">Remove</button></div>
      ${rows}
      ${set.length < lim.conditions ? html`<button type="button" class="quiet-link" data-rule="addCondition">+ and…</button>` : ''}
      <div class="rule-sentence">${verb} when ${describeSet(schema, set)}.</div>
      ${warnings.map((w) => html`<div class="notice amber">${w}</div>`)}
    </div>`;
  });
  const empty = sets.length > 0 ? '' : desc.key === 'rules_entry'
    ? html`<div class="notice red">No buy rules yet — the bot will not buy anything until you add one.</div>`
    : html`<div class="notice">No sell rules — trades only close on the safety net, the profit target or the time limit.</div>`;
  const add = sets.length >= lim.sets ? ''
    : html`<button type="button" class="btn" data-rule="addSet">${sets.length > 0 ? `+ or ${verb.toLowerCase()} another way…` : '+ Add a condition'}</button>`;
  return html`<div class="setting rules" data-rules="${desc.key}"><div class="setting-label">${desc.label ?? desc.key}</div>${helpBlock}${setBlocks}${empty}${add}</div>`;
}

// ---- Behaviour ------------------------------------------------------------------------------

function editFor(target) {
  const kind = target.getAttribute('data-rule');
  const setEl = target.closest('[data-s]');
  const rowEl = target.closest('[data-c]');
  const sideEl = target.closest('[data-side]');
  return {
    kind,
    s: setEl ? Number(setEl.getAttribute('data-s')) : -1,
    c: rowEl ? Number(rowEl.getAttribute('data-c')) : -1,
    side: sideEl?.getAttribute('data-side'),
  };
}

// `valueOf(key)` gives the value on screen; `stage(fields)` stages into the Controls draft;
// `repaint()` puts the old text back after a bad number.
export function wireRules(container, schemaOf, valueOf, stage, repaint) {
  const run = (target, extra) => {
    const widget = target.closest('[data-rules]');
    if (!widget) return;
    const key = widget.getAttribute('data-rules');
    const edit = { ...editFor(target), ...extra };
    const next = editRules(schemaOf(), valueOf(key), edit);
    if (next === null) repaint();
    else stage({ [key]: next });
  };
  container.addEventListener('click', (e) => {
    const t = e.target instanceof Element ? e.target.closest('button[data-rule]') : null;
    if (t && container.contains(t)) run(t, {});
  });
  container.addEventListener('change', (e) => {
    const t = e.target;
    if (!(t instanceof Element) || !t.matches('[data-rule]')) return;
    const kind = t.getAttribute('data-rule');
    if (kind === 'indicator') {
      run(t, { ind: t.value });
    } else if (kind === 'op') run(t, { op: t.value });
    else run(t, { text: t.value, param: t.getAttribute('data-param') });
  });
  container.addEventListener('keydown', (e) => {
    const t = e.target;
    if (e.key === 'Enter' && t instanceof HTMLInputElement && t.matches('[data-rule]')) {
      e.preventDefault();
      t.blur();
    }
  });
}
