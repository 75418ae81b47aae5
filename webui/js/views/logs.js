// The Technical log view: the tail of the selected engine's log file, polled every 3 seconds
// while shown, with a filter, auto-scroll and pause. Only the newest request's reply paints.

import { store } from '../state.js';
import { html } from '../util.js';
import { paint } from '../paint.js';

export const LINES = 400;
export const POLL_MS = 3000;

// What the view holds while shown: the filter, auto-scroll and pause, its poll's timer,
// the newest reply and the element it paints into. `reset` starts the view afresh.
const fresh = () => ({
  filter: '',
  autoScroll: true,
  paused: false,
  timer: null,
  reply: null,
  el: null,
  seq: 0, // bumped by every request; an older reply is dropped
});
const state = { ...fresh(), reset: () => Object.assign(state, fresh()) };

function paintText() {
  const el = state.el;
  if (!el) return;
  const reply = state.reply ?? { path: null, lines: [] };
  const needle = state.filter.toLowerCase();
  const lines = (Array.isArray(reply.lines) ? reply.lines : []).map(String);
  const kept = needle ? lines.filter((l) => l.toLowerCase().includes(needle)) : lines;
  el.querySelector('.log-text').textContent = kept.join('\n');
  el.querySelector('.log-meta').textContent = reply.path ? `${kept.length} lines · ${reply.path}` : '';
}

function scrollToEnd() {
  const box = state.el?.querySelector('.log-text');
  if (box) box.scrollTop = box.scrollHeight;
}

function markPills() {
  state.el.querySelector('[data-log="scroll"]').classList.toggle('on', state.autoScroll);
  state.el.querySelector('[data-log="pause"]').classList.toggle('on', state.paused);
}

async function poll() {
  if (state.paused) return;
  const seq = ++state.seq;
  let reply;
  try {
    reply = await store.api.logs(LINES);
  } catch (e) {
    reply = { path: null, lines: [`(could not read the log: ${e?.message ?? String(e)})`] };
  }
  if (seq !== state.seq || state.paused) return;
  state.reply = reply ?? { path: null, lines: [] };
  paintText();
  if (state.autoScroll) scrollToEnd();
}

function build(el) {
  paint(el, html`<p class="intro">The raw technical output of the bot. Activity is normally the better page to read; this is the one to copy when you need to show someone an error.</p>
  <div class="card log-card">
    <div class="log-tools">
      <input id="log-filter" type="search" placeholder="Filter…" autocomplete="off">
      <span class="log-meta muted"></span>
      <button type="button" class="pill" data-log="scroll">Auto-scroll</button>
      <button type="button" class="pill" data-log="pause">Pause</button>
    </div>
    <pre class="log-text"></pre>
  </div>`);
  el.dataset.built = '1';
  const box = el.querySelector('#log-filter');
  box.addEventListener('input', () => {
    state.filter = box.value;
    paintText();
  });
  el.querySelector('[data-log="scroll"]').addEventListener('click', () => {
    state.autoScroll = !state.autoScroll;
    markPills();
    if (state.autoScroll) scrollToEnd();
  });
  el.querySelector('[data-log="pause"]').addEventListener('click', () => {
    state.paused = !state.paused;
    markPills();
  });
}

export function renderLogs(el) {
  if (el.dataset.built !== '1') build(el);
  state.el = el;
  markPills();
  paintText();
  stopLogs();
  state.timer = setInterval(poll, POLL_MS);
  poll();
}

export function stopLogs() {
  if (state.timer !== null) clearInterval(state.timer);
  state.timer = null;
  state.seq += 1; // a reply still on its way no longer paints
}
