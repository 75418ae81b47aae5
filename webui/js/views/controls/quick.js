// The Quick adjust card at the top of the Controls view: the money control and the five
// notched sliders. The engine works out what a slider move changes (POST /config/quick,
// which changes nothing); the answer is staged into the Controls draft like any edit.

import { store } from '../../state.js';
import { html, Markup, money } from '../../util.js';

const QUICK_TIMEOUT_MS = 15000;
const TOPS = [500, 1000, 2000, 5000, 10000, 20000, 50000, 100000];

// What the card holds between paints: the sliders the engine's last answer held at a
// limit, the last error, and whether an answer is awaited. `reset` starts it afresh.
const fresh = () => ({ capped: [], error: null, busy: false });
const state = { ...fresh(), reset: () => Object.assign(state, fresh()) };

// Drops what the last answer said; an answer still awaited stays awaited.
export function resetQuick() {
  state.capped = [];
  state.error = null;
}

const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// Top of the money slider for the effective and the saved amount.
export function niceMax(v, saved, live) {
  const want = Math.max(live ? 500 : 5000, 2 * num(v), 2 * num(saved));
  const top = TOPS.find((t) => t >= want);
  return top ?? Math.ceil(want / 100000) * 100000;
}

export const moneyStep = (top) => (top <= 500 ? 5 : top <= 5000 ? 25 : 100);

// Cents, halves up, on the decimal text of the number (12.345 → 12.35, though the double
// 12.345 lies just under it).
export function roundCents(v) {
  const [mant, exp = '0'] = String(Math.abs(v)).split('e');
  const [int, frac = ''] = mant.split('.');
  const e = Number(exp);
  if (e > 0) return v; // no cents left at that size
  if (e < 0) return Math.round(v * 100) / 100;
  const cents = BigInt(int + (frac + '00').slice(0, 2)) + (frac.length > 2 && frac[2] >= '5' ? 1n : 0n);
  return (Math.sign(v) || 1) * (Number(cents) / 100);
}

// Reads a typed amount: commas, "$" and blanks removed; NaN when not a number.
export function readMoney(text) {
  const t = String(text ?? '').replace(/[,$\s]/g, '');
  return t === '' ? NaN : Number(t);
}

const boxMoney = (v) => num(v).toFixed(Math.abs(num(v)) >= 100 ? 0 : 2);

// A detailed setting's value written the way the detailed controls write it.
export function quickValue(desc, v) {
  if (typeof v !== 'number' || !Number.isFinite(v)) return '—';
  const t = desc?.type;
  if (t === 'pct') {
    const s100 = (desc.step ?? 0.001) * 100;
    return (v * 100).toFixed(s100 < 0.1 ? 2 : s100 < 1 ? 1 : 0) + '%';
  }
  if (t === 'usd' || t === 'price') return money(v, Math.abs(v) >= 100 ? 0 : 2);
  if (t === 'int') return String(Math.round(v));
  const text = v.toFixed(2).replace(/0+$/, '').replace(/\.$/, '');
  return text + (String(desc?.key ?? '').endsWith('_mult') ? '×' : '');
}

function moneyKey(ctx) {
  return ctx.live ? 'live_budget_usd' : 'sim_start_balance';
}

function moneyRow(ctx, text) {
  const key = moneyKey(ctx);
  const v = num(ctx.eff[key]);
  const saved = num(store.config?.[key]);
  const top = niceMax(v, saved, ctx.live);
  const est = ctx.currentMinBalance();
  const usd = est && typeof est.usd === 'number' ? est.usd : null;
  let works = '';
  if (usd !== null) {
    works = v > 0 && v < usd
      ? html`<div class="notice amber">These settings work from about ${money(usd, 0)} — below that, buys come out under Kraken’s ~$5 minimum and get skipped.</div>`
      : html`<div class="muted">These settings work from about ${money(usd, 0)}.</div>`;
  }
  return html`<div class="quick-money">
    <div class="quick-row-head"><b>${ctx.live ? 'Money to trade with' : 'Practice money'}</b>
      <span class="quick-box">$<input type="text" inputmode="decimal" data-qnum="${key}" value="${boxMoney(v)}"></span></div>
    <input type="range" data-qrange="${key}" min="0" max="${top}" step="${moneyStep(top)}" value="${Math.min(v, top)}">
    <div class="help">${ctx.live ? text.money_live : text.money_sim}</div>
    ${works}
    ${ctx.live && v <= 0 ? html`<div class="notice amber">At $0 the live bot stays switched off.</div>` : ''}
  </div>`;
}

// The settings a slider would move on the setup on screen.
function moving(ctx, slider) {
  return (slider.keys ?? [])
    .map((k) => ctx.describe(k))
    .filter((d) => d && ctx.shown(d))
    .filter((d) => {
      const v = ctx.eff[d.key];
      return typeof v === 'number' && v !== 0 && (d.key !== 'volume_mult' || v > 1);
    });
}

function sliderRow(ctx, slider, text) {
  const pos = num(ctx.eff[slider.key]);
  const notches = Array.isArray(slider.notches) ? slider.notches : [];
  const moves = moving(ctx, slider);
  const idle = moves.length === 0;
  const disabled = (idle && pos === 0) || state.busy;
  const entries = idle
    ? html`<div class="muted">${text.idle}</div>`
    : moves.map((d) => {
      const now = ctx.eff[d.key];
      const was = store.config?.[d.key];
      const changed = typeof was === 'number' && Math.abs(now - was) > 1e-12;
      return html`<span class="quick-entry${changed ? ' changed' : ''}">${d.label ?? d.key}: ${changed ? `${quickValue(d, was)} → ${quickValue(d, now)}` : quickValue(d, now)}</span>`;
    });
  const ticks = [-2, -1, 0, 1, 2].map((i) => html`<span class="${i === 0 ? 'mid' : ''}"></span>`);
  return html`<div class="quick-slider${idle && pos === 0 ? ' dim' : ''}" data-quick-row="${slider.key}">
    <div class="quick-row-head"><b>${slider.label}</b> <span class="quick-notch${pos !== 0 ? ' off' : ''}" data-notch="${slider.key}">${notches[pos + 2] ?? ''}</span></div>
    <div class="quick-track"><span class="muted">${slider.left}</span>
      <span class="quick-range"><input type="range" data-quick="${slider.key}" min="-2" max="2" step="1" value="${pos}"${disabled ? new Markup(' disabled') : ''}><span class="ticks">${ticks}</span></span>
      <span class="muted">${slider.right}</span></div>
    <div class="help">${slider.help}<br><span class="muted">${slider.why}</span></div>
    <div class="quick-entries">${entries}</div>
  </div>`;
}

export function quickCard(ctx) {
  const q = store.schema?.quick;
  if (!q || typeof q !== 'object') return new Markup('');
  const text = q.text ?? {};
  const sliders = Array.isArray(q.sliders) ? q.sliders : [];
  const allMiddle = sliders.every((s) => num(ctx.eff[s.key]) === 0);
  const cappedNote = state.capped.length === 0 ? ''
    : html`<div class="notice amber">At its limit, so it moved less than the others: ${state.capped.map((k) => ctx.describe(k)?.label ?? k).join(', ')}.</div>`;
  return html`<div class="card quick-card">
    <h3>${text.title}</h3><p class="muted">${text.intro}</p>
    ${moneyRow(ctx, text)}
    ${sliders.map((s) => sliderRow(ctx, s, text))}
    ${cappedNote}
    ${state.error ? html`<div class="notice red" data-quick-error>${state.error}</div>` : ''}
    <p class="muted">${text.honest}</p>
    <div class="quick-actions">
      <button type="button" class="btn" data-quick-middle${allMiddle || state.busy ? new Markup(' disabled') : ''}>Put all five back to the middle</button>
      ${ctx.dirty() ? html`<button type="button" class="btn" data-quick-test>Test these changes on past prices</button>` : ''}
    </div>
  </div>
  <h2 class="controls-sub">Fine-tune every setting</h2>
  <p class="muted">The ready-made setups, and every individual number the sliders above move — for when you want exact control.</p>`;
}

async function ask(ctx, positions) {
  if (state.busy) return;
  state.busy = true;
  state.error = null;
  ctx.repaint();
  const config = {};
  for (const [k, v] of Object.entries(ctx.eff)) if (!k.startsWith('__')) config[k] = v;
  try {
    const answer = await store.api.request('/config/quick', {
      method: 'POST',
      body: { config, positions },
      timeout: QUICK_TIMEOUT_MS,
    });
    state.capped = Array.isArray(answer?.capped) ? answer.capped : [];
    state.busy = false;
    ctx.stageQuick(answer?.fields ?? {}, answer?.min_balance ?? null, answer?.base ?? null);
  } catch (e) {
    state.error = e?.message || 'Could not work out that change.';
    state.capped = [];
    state.busy = false;
    ctx.repaint();
  }
}

export function wireQuick(container, ctxOf) {
  container.addEventListener('input', (e) => {
    const t = e.target;
    if (!(t instanceof HTMLInputElement)) return;
    if (t.matches('[data-qrange]')) {
      const box = container.querySelector(`[data-qnum="${t.getAttribute('data-qrange')}"]`);
      if (box) box.value = String(Math.round(Number(t.value)));
    } else if (t.matches('[data-quick]')) {
      const key = t.getAttribute('data-quick');
      const slider = (store.schema?.quick?.sliders ?? []).find((s) => s.key === key);
      const label = container.querySelector(`[data-notch="${key}"]`);
      if (slider && label) label.textContent = slider.notches?.[Number(t.value) + 2] ?? '';
    }
  });
  container.addEventListener('change', (e) => {
    const t = e.target;
    if (!(t instanceof HTMLInputElement)) return;
    const ctx = ctxOf();
    if (t.matches('[data-qrange]')) {
      ctx.stage({ [t.getAttribute('data-qrange')]: Number(t.value) });
    } else if (t.matches('[data-qnum]')) {
      const key = t.getAttribute('data-qnum');
      const n = readMoney(t.value);
      if (!Number.isFinite(n) || n < 0) {
        ctx.repaint();
        return;
      }
      const v = roundCents(n);
      if (Math.abs(v - num(ctx.eff[key])) <= 1e-9) ctx.repaint();
      else ctx.stage({ [key]: v });
    } else if (t.matches('[data-quick]')) {
      const positions = {};
      for (const s of store.schema?.quick?.sliders ?? []) positions[s.key] = num(ctx.eff[s.key]);
      positions[t.getAttribute('data-quick')] = Number(t.value);
      ask(ctx, positions);
    }
  });
  container.addEventListener('click', (e) => {
    const t = e.target instanceof Element ? e.target.closest('[data-quick-middle],[data-quick-test]') : null;
    if (!t) return;
    const ctx = ctxOf();
    if (t.hasAttribute('data-quick-test')) {
      ctx.test();
      return;
    }
    const positions = {};
    for (const s of store.schema?.quick?.sliders ?? []) positions[s.key] = 0;
    ask(ctx, positions);
  });
  container.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && e.target instanceof HTMLInputElement && e.target.matches('[data-qnum]')) {
      e.preventDefault();
      e.target.blur();
    }
  });
}
