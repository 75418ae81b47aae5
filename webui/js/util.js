// Formatting and labels shared by every view, the one escaping helper for markup built from
// strings, DOM shortcuts, and the re-render helpers that keep a background repaint from
// destroying the field being typed in or the control being dragged.

import { REASON_LABELS as REASONS } from './engine_words.js';

let locale; // undefined: the user's own locale

// Tests pin the locale; the page never calls this.
export function setLocale(tag) {
  locale = tag;
}

const missing = (v) => v === null || v === undefined;
const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const num = (v) => (finite(v) ? v : 0);

// Building a number format is far dearer than using one, so each is made once.
const formats = new Map();
function fixedFormat(decimals) {
  const key = `${locale ?? ''}|${decimals}`;
  let f = formats.get(key);
  if (!f) {
    f = new Intl.NumberFormat(locale, { minimumFractionDigits: decimals, maximumFractionDigits: decimals });
    formats.set(key, f);
  }
  return f;
}

function grouped(abs, decimals) {
  return fixedFormat(decimals).format(abs);
}

// True when the text of a rounded number holds no digit other than 0 ("-0.00" is zero).
const roundsToZero = (text) => !/[1-9]/.test(text);

export function money(v, decimals = 2) {
  const x = num(v);
  const body = grouped(Math.abs(x), decimals);
  return (x < 0 && !roundsToZero(body) ? '-$' : '$') + body;
}

export function signedMoney(v, decimals = 2) {
  const x = num(v);
  const body = grouped(Math.abs(x), decimals);
  return (x < 0 && !roundsToZero(body) ? '-$' : '+$') + body;
}

export function pct(v, decimals = 1) {
  const text = (num(v) * 100).toFixed(decimals);
  return (roundsToZero(text) ? text.replace('-', '') : text) + '%';
}

export function signedPct(v, decimals = 2) {
  let text = (num(v) * 100).toFixed(decimals);
  if (roundsToZero(text)) text = text.replace('-', '');
  return (text.startsWith('-') ? '' : '+') + text + '%';
}

export function cls(v) {
  if (finite(v) && v > 0) return 'pos';
  if (finite(v) && v < 0) return 'neg';
  return 'muted';
}

export function price(v) {
  if (!finite(v)) return '—';
  const a = Math.abs(v);
  const d = a >= 1000 ? 1 : a >= 10 ? 2 : a >= 1 ? 3 : 5;
  return fixedFormat(d).format(v);
}

export function qty(v) {
  if (!finite(v)) return '—';
  const a = Math.abs(v);
  return v.toFixed(a >= 100 ? 2 : a >= 1 ? 4 : 6);
}

export function ago(seconds) {
  if (!finite(seconds)) return '—';
  const s = Math.max(0, Math.floor(seconds + 0.5));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
  return `${Math.floor(s / 86400)}d ${Math.floor((s % 86400) / 3600)}h`;
}

// `now` (Unix seconds) is for tests; the page passes nothing.
export function until(time, now = Date.now() / 1000) {
  if (!finite(time) || time === 0) return '—';
  if (time <= now) return 'now';
  return 'in ' + ago(time - now);
}

export function shortDate(time) {
  if (!finite(time)) return '—';
  return new Date(time * 1000).toLocaleString(locale, {
    month: 'short',
    day: 'numeric',
    hour: 'numeric',
    minute: '2-digit',
  });
}

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHtml(text) {
  if (missing(text)) return '';
  return String(text).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// Markup that was built by `html` and may be inserted as it is.
export class Markup {
  constructor(text) {
    this.text = text;
  }
  toString() {
    return this.text;
  }
}

// Tagged template: html`<b>${name}</b>` escapes every inserted value unless it is Markup
// itself; a list inserts each of its items the same way. The one way to build markup that
// holds outside text.
export function html(strings, ...values) {
  const part = (v) => {
    if (v instanceof Markup) return v.text;
    if (Array.isArray(v)) return v.map(part).join('');
    return escapeHtml(v);
  };
  let out = strings[0];
  values.forEach((v, i) => {
    out += part(v) + strings[i + 1];
  });
  return new Markup(out);
}

const has = (table, key) => Object.prototype.hasOwnProperty.call(table, key);

export function reasonLabel(reason) {
  if (missing(reason) || reason === '') return '—';
  const text = String(reason);
  if (has(REASONS, text)) return REASONS[text];
  const lower = text.toLowerCase();
  return has(REASONS, lower) ? REASONS[lower] : text;
}

const ENGINES = { trend: 'Trend', breakout: 'Breakout', dip: 'Dip buyer', grid: 'Grid', dca: 'DCA', rules: 'My rules' };

export function engineLabel(engine) {
  if (missing(engine) || engine === '') return '—';
  return has(ENGINES, engine) ? ENGINES[engine] : String(engine);
}

export const $ = (selector, root = document) => root.querySelector(selector);
export const $$ = (selector, root = document) => Array.from(root.querySelectorAll(selector));

// ---- Pointer state and deferred work -------------------------------------------------

let held = false;
const waiting = new Map();

export function pointerHeld() {
  return held;
}

export function whenIdle(key, fn) {
  if (!held) {
    fn();
    return;
  }
  waiting.set(key, fn);
}

function release() {
  if (!held) return;
  held = false;
  setTimeout(() => {
    const jobs = Array.from(waiting.values());
    waiting.clear();
    for (const job of jobs) {
      try {
        job();
      } catch (e) {
        console.error(e);
      }
    }
  }, 0);
}

if (typeof document !== 'undefined') {
  document.addEventListener('pointerdown', () => { held = true; }, true);
  document.addEventListener('pointerup', release, true);
  document.addEventListener('pointercancel', release, true);
}

const EDITABLE = new Set(['INPUT', 'TEXTAREA', 'SELECT']);
const FOCUS_KEYS = ['data-num', 'data-range', 'data-field', 'data-qnum', 'data-qrange', 'data-quick'];

export function isEditing(element) {
  const f = typeof document !== 'undefined' ? document.activeElement : null;
  return !!f && !!element && element.contains(f) && EDITABLE.has(f.tagName);
}

function selectorFor(el) {
  if (el.id) return '#' + CSS.escape(el.id);
  for (const key of FOCUS_KEYS) {
    const v = el.getAttribute(key);
    if (v) return `[${key}="${CSS.escape(v)}"]`;
  }
  return null;
}

export function preserveFocus(element, render) {
  let selector = null;
  let value;
  let start = null;
  let end = null;
  if (isEditing(element)) {
    const f = document.activeElement;
    selector = selectorFor(f);
    value = f.value;
    try {
      start = f.selectionStart;
      end = f.selectionEnd;
    } catch {
      // a field without a selection (select, range)
    }
  }
  render(element);
  if (!selector) return;
  try {
    const el = element.querySelector(selector);
    if (!el) return;
    if (el.value !== value) el.value = value;
    el.focus();
    if (start !== null) el.setSelectionRange(start, end);
  } catch {
    // the field cannot take its selection back; value and focus are what matter
  }
}
