// The equity chart: profit or loss against the starting balance over time, drawn as SVG
// with straight segments (equity moves in steps, and a smoothed curve would overshoot them),
// with a hover cross line and a tooltip.

import { html, shortDate, signedMoney } from './util.js';
import { paint } from './paint.js';

const ACCENT = '#00D9AD';
const GREEN = '#38D680';
const RED = '#F26161';
const M = { left: 8, right: 8, top: 12, bottom: 18 };
const EMPTY = 'Nothing to draw yet — the curve starts after the first candle is stepped.';

const f1 = (n) => n.toFixed(1);

// The chart's numbers for `points` ({t, v, live}) in a drawing of width × height; null
// when there are fewer than two points.
export function chartGeometry(points, width, height) {
  if (!Array.isArray(points) || points.length < 2) return null;
  const w = width > 0 ? width : 720;
  const h = height > 0 ? height : 230;
  const iw = Math.max(10, w - M.left - M.right);
  const ih = Math.max(10, h - M.top - M.bottom);
  let t0 = Infinity;
  let t1 = -Infinity;
  let lo = 0;
  let hi = 0;
  for (const p of points) {
    t0 = Math.min(t0, p.t);
    t1 = Math.max(t1, p.t);
    lo = Math.min(lo, p.v);
    hi = Math.max(hi, p.v);
  }
  if (hi - lo < 1e-9) {
    lo -= 1;
    hi += 1;
  }
  const pad = (hi - lo) * 0.1;
  lo -= pad;
  hi += pad;
  const tr = Math.max(t1 - t0, 1e-9);
  const vr = Math.max(hi - lo, 1e-9);
  const x = (t) => M.left + ((t - t0) / tr) * iw;
  const y = (v) => M.top + (1 - (v - lo) / vr) * ih;
  const last = points[points.length - 1];
  return { width: w, height: h, iw, ih, t0, t1, lo, hi, x, y, endColor: last.v >= 0 ? GREEN : RED };
}

// Linear interpolation of the curve at time t (clamped to the data).
export function valueAt(points, t) {
  if (t <= points[0].t) return points[0].v;
  const i = points.findIndex((p) => p.t >= t);
  if (i < 0) return points[points.length - 1].v;
  const a = points[i - 1];
  const b = points[i];
  if (b.t === a.t) return b.v;
  return a.v + ((b.v - a.v) * (t - a.t)) / (b.t - a.t);
}

export function renderEquityChart(container, points) {
  const g = chartGeometry(points, container.clientWidth, container.clientHeight);
  if (!g) {
    paint(container, html`<div class="chart-empty">${EMPTY}</div>`);
    return;
  }
  const pts = points.map((p) => `${f1(g.x(p.t))},${f1(g.y(p.v))}`);
  const bottom = f1(M.top + g.ih);
  const area = `M${f1(g.x(points[0].t))},${bottom} L${pts.join(' L')} L${f1(g.x(points[points.length - 1].t))},${bottom} Z`;
  const zero = f1(g.y(0));
  const last = points[points.length - 1];
  const liveDot = last.live
    ? html`<circle cx="${f1(g.x(last.t))}" cy="${f1(g.y(last.v))}" r="3.5" fill="${g.endColor}"/>`
    : '';
  paint(container, html`<div class="chart">
<svg class="chart-svg" viewBox="0 0 ${g.width} ${g.height}" preserveAspectRatio="none" width="100%" height="100%">
<defs>
<linearGradient id="qmLine" x1="0" y1="0" x2="1" y2="0"><stop offset="0" stop-color="${ACCENT}"/><stop offset="1" stop-color="${g.endColor}"/></linearGradient>
<linearGradient id="qmArea" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="${g.endColor}" stop-opacity="0.22"/><stop offset="1" stop-color="${g.endColor}" stop-opacity="0"/></linearGradient>
</defs>
<line x1="${M.left}" x2="${f1(M.left + g.iw)}" y1="${zero}" y2="${zero}" stroke="rgba(255,255,255,0.13)" stroke-width="1" stroke-dasharray="3 4"/>
<path d="${area}" fill="url(#qmArea)"/>
<polyline points="${pts.join(' ')}" fill="none" stroke="url(#qmLine)" stroke-width="2.5" stroke-linejoin="round" stroke-linecap="round"/>
${liveDot}
<line class="chart-cross" x1="0" x2="0" y1="${M.top}" y2="${bottom}" stroke="rgba(255,255,255,0.5)" stroke-width="1" stroke-dasharray="3 3" visibility="hidden"/>
<circle class="chart-dot" r="3.5" fill="#FFFFFF" visibility="hidden"/>
<rect class="chart-hit" x="0" y="0" width="${g.width}" height="${g.height}" fill="transparent"/>
</svg>
<div class="chart-tip" hidden></div>
</div>`);
  const svg = container.querySelector('svg');
  const cross = svg.querySelector('.chart-cross');
  const dot = svg.querySelector('.chart-dot');
  const tip = container.querySelector('.chart-tip');
  const hit = svg.querySelector('.chart-hit');
  hit.addEventListener('pointermove', (ev) => {
    const box = svg.getBoundingClientRect();
    const ux = ((ev.clientX - box.left) / Math.max(box.width, 1)) * g.width;
    const t = Math.min(g.t1, Math.max(g.t0, g.t0 + ((ux - M.left) / g.iw) * (g.t1 - g.t0)));
    const v = valueAt(points, t);
    const cx = f1(g.x(t));
    const cy = f1(g.y(v));
    cross.setAttribute('x1', cx);
    cross.setAttribute('x2', cx);
    dot.setAttribute('cx', cx);
    dot.setAttribute('cy', cy);
    cross.setAttribute('visibility', 'visible');
    dot.setAttribute('visibility', 'visible');
    tip.textContent = `${shortDate(t)}  ${signedMoney(v)}`;
    tip.className = 'chart-tip ' + (v >= 0 ? 'pos' : 'neg');
    // Near an edge the tip hangs inward, so it never leaves the chart.
    const share = g.x(t) / g.width;
    const shift = share > 0.75 ? '-100%' : share < 0.25 ? '0%' : '-50%';
    tip.style.transform = `translate(${shift}, calc(-100% - 10px))`;
    tip.style.left = `${share * 100}%`;
    tip.style.top = `${(g.y(v) / g.height) * 100}%`;
    tip.hidden = false;
  });
  hit.addEventListener('pointerleave', () => {
    cross.setAttribute('visibility', 'hidden');
    dot.setAttribute('visibility', 'hidden');
    tip.hidden = true;
  });
}
