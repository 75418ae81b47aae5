// The sidebar and top bar around the views: the status badge, quick numbers, bot pill and
// switch, Pause, Check Now, Stop and Start, the stopped note, the legal link, and starting
// the live engine through the desktop program when the live bot is chosen.

import { store, TOPICS, TEST_PRICES, GENERIC_START } from './state.js';
import { paint } from './paint.js';
import { inShell, endpoints, startEngine, serverControl, errorText } from './shell.js';
import { $, $$, html, money, signedMoney, cls, shortDate } from './util.js';
import { confirmModal } from './modal.js';
import { ensureAccepted, showDocs } from './legal.js';

export const KEY_NOTICE = 'Add your Kraken key to use the live bot. The simulation keeps running meanwhile.';
const SERVER_START_WAIT_MS = 4000;
const COPIED_MS = 1600;

// What the page shell lends the chrome: the current view's key, switching views and
// re-rendering the current view when it renders itself.
let shell = { currentView: () => 'dashboard', switchView: () => {}, renderSelfView: () => {} };

let liveStarting = false;
let action = null; // 'stopping' or 'starting' while the Stop button's own act runs
let keyNotice = null; // shown at the top of the Kraken connection view
let noteKey = null; // what the stopped note was built for

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const noun = () => (store.isSimBot ? 'simulation bot' : 'live bot');
const isPort = (p) => Number.isInteger(p) && p > 0 && p < 65536;

// Where the page runs decides how a stopped bot comes back.
function place() {
  if (inShell()) return 'desktop';
  return store.isRemote ? 'server' : 'browser';
}

// The command that starts the bot again: the one its engine last gave, else the generic one.
export function startCommand(mode) {
  return store.startCommand(mode) ?? GENERIC_START[mode === 'live' ? 'live' : 'paper'];
}

function badge() {
  if (store.stoppedByUser) return ['bad', 'Stopped by you'];
  if (store.crashed) return ['bad', `The ${noun()} stopped unexpectedly.`];
  if (!store.connected) {
    if (store.isLaunching) return ['warn', 'Starting the bot…'];
    // Nothing has answered or failed yet (boot, a bot switch): no verdict before the first poll.
    if (store.lastError === null) return ['warn', 'Connecting…'];
    return ['bad', store.isSimBot ? 'Simulation bot offline' : 'Live bot offline'];
  }
  const s = store.status ?? {};
  let row;
  if (s.waiting) row = ['warn', 'Waiting to start'];
  else if (!s.ready) row = ['warn', 'Starting…'];
  else if (s.last_error) row = ['warn', 'Last pass failed'];
  else if (s.paused) row = ['warn', s.paused_by_user ? 'Paused by you' : 'Paused by a breaker'];
  else if (s.fetch_failed_since) row = ['warn', `Couldn't fetch prices since ${shortDate(s.fetch_failed_since)}`];
  else row = ['ok', store.isSimBot ? 'Simulation running' : 'Live bot running'];
  if (store.isRemote) row[1] += ' on your server';
  return row;
}

function paintStopButton() {
  const b = $('#btn-stop');
  let label;
  let kind;
  let enabled;
  if (action === 'stopping') [label, kind, enabled] = ['Stopping…', 'btn-danger-outline', false];
  else if (action === 'starting') [label, kind, enabled] = ['Starting…', 'btn-primary', false];
  else if ((store.stoppedByUser || store.crashed) && inShell()) [label, kind, enabled] = [`Start the ${noun()}`, 'btn-primary', !store.busy];
  else if (store.stoppedByUser) [label, kind, enabled] = ['Stopped', '', false];
  else [label, kind, enabled] = [`Stop the ${noun()}`, 'btn-danger-outline', store.connected && !store.busy];
  b.textContent = label;
  b.className = kind ? `btn ${kind}` : 'btn';
  b.disabled = !enabled;
}

// After the engine ended on its own: nothing claims it saved on the way out.
function crashedNote() {
  return html`<p><strong>The ${noun()} stopped unexpectedly.</strong> It is not watching prices and not looking after anything it had open. Starting it again carries on from its last save.</p>
<p>When you want it back, press <strong>Start the ${noun()}</strong> on the left. What happened before it stopped is in its log: <code>${store.crashed.log}</code></p>`;
}

function stoppedNote() {
  if (store.crashed) return crashedNote();
  const where = place();
  const live = !store.isSimBot;
  const parts = [
    html`<p><strong>The ${noun()} is stopped.</strong> It is not watching prices and not looking after anything it had open. Everything was saved on the way out, so starting it again carries on from exactly there.</p>`,
  ];
  if (live) {
    parts.push(html`<p>Your coins never left your Kraken account, and any protective or profit-taking orders it already placed are still on the exchange.</p>`);
  }
  if (where === 'desktop') {
    parts.push(html`<p>When you want it back, press <strong>Start the ${noun()}</strong> on the left.</p>`);
  } else if (where === 'server') {
    parts.push(html`<p>This bot runs on your server. Start it again from the Quillmoor desktop program: the <strong>Start the ${noun()}</strong> button there, or the Run on a server tab.</p>`);
  } else {
    parts.push(html`<p>To start it again, open Terminal, paste this and press return:</p>
<div class="stopped-cmd"><code id="stopped-cmd">${startCommand(store.mode)}</code><button type="button" id="stopped-copy" class="btn">Copy</button></div>
<p>Then press Refresh at the top right, or reload this page.</p>`);
  }
  return html`${parts}`;
}

function paintStoppedNote() {
  const el = $('#stopped-note');
  const key = store.stoppedByUser || store.crashed ? `${store.mode} ${place()} ${store.crashed?.log ?? ''}` : null;
  if (key === noteKey) return; // rebuilt only when it changes, so Copy keeps its label
  noteKey = key;
  if (key === null) {
    el.hidden = true;
    el.replaceChildren();
    return;
  }
  paint(el, html`<div>${stoppedNote()}</div>`);
  el.hidden = false;
  $('#stopped-copy', el)?.addEventListener('click', copyCommand);
}

async function copyCommand() {
  const button = $('#stopped-copy');
  const code = $('#stopped-cmd');
  try {
    await navigator.clipboard.writeText(code.textContent);
    button.textContent = 'Copied';
    setTimeout(() => {
      button.textContent = 'Copy';
    }, COPIED_MS);
  } catch {
    const range = document.createRange();
    range.selectNodeContents(code);
    const sel = getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    const apple = /Mac|iPhone|iPad/i.test(navigator.platform ?? '');
    button.textContent = apple ? 'Press ⌘C' : 'Press Ctrl+C';
  }
}

function paintKeyNotice() {
  if (keyNotice !== null && shell.currentView() !== 'setup') keyNotice = null;
  const el = $('#key-notice');
  el.textContent = keyNotice ?? '';
  el.hidden = keyNotice === null;
}

// Repaints everything around the views from the store.
export function paintChrome() {
  const [tone, text] = badge();
  $('#conn-badge').className = `badge ${tone}`;
  $('#conn-text').textContent = text;
  $('#conn-badge').title = (store.connected && store.status?.fetch_error) || '';
  const market = $('#conn-market');
  market.hidden = !(store.connected && store.testMarket);
  market.textContent = market.hidden ? '' : `On ${TEST_PRICES}`;
  const log = $('#conn-log');
  log.textContent = store.crashed?.log ? `Its log: ${store.crashed.log}` : '';
  log.hidden = !store.crashed?.log;

  const ready = !!store.status?.ready;
  $('#qs-equity').textContent = ready ? money(store.status.equity) : '—';
  const pnl = store.tradeTotals?.net_pnl ?? 0;
  const pnlEl = $('#qs-pnl');
  pnlEl.textContent = ready ? signedMoney(pnl) : '—';
  pnlEl.className = `qs-value ${ready ? cls(pnl) : 'muted'}`;

  const pill = $('#mode-pill');
  pill.textContent = store.isSimBot ? 'SIMULATION' : 'LIVE';
  pill.className = store.isSimBot ? 'pill' : 'pill live';
  for (const b of $$('.mode-switch [data-mode]')) b.classList.toggle('on', b.dataset.mode === store.mode);

  const canAct = store.connected && ready && !store.busy && action === null;
  const pause = $('#btn-pause');
  pause.textContent = store.isPaused ? 'Resume New Trades' : 'Pause New Trades';
  pause.className = store.isPaused ? 'btn btn-resume' : 'btn btn-pause';
  pause.disabled = !canAct;
  $('#btn-check').disabled = !canAct;
  $('#btn-settings').hidden = inShell() || store.isRemote;

  paintStopButton();
  paintStoppedNote();
  paintKeyNotice();
}

// ---- Stop and start -----------------------------------------------------------------------

function stopBody() {
  const live = !store.isSimBot;
  const where = place();
  const again =
    where === 'desktop'
      ? html`<p>You can start it again from this same button.</p>`
      : where === 'server'
        ? html`<p>It runs on your server: starting it again is done from the Quillmoor desktop program (the same button there, or the Run on a server tab).</p>`
        : html`<p>Starting it again takes a Terminal command — this page will show you exactly what to paste.</p>`;
  return html`<p>This quits the program that runs the ${noun()}. It stops watching prices and looking after trades. It saves everything first, so nothing is lost.</p>
<p><strong>This is not the Pause button.</strong> Pause leaves the bot running and still minding what is open; Stop turns it off completely.</p>
${live ? html`<p><strong>What happens to what is open.</strong> Your coins stay in your Kraken account, and the protective or profit-taking orders it already placed stay on the exchange and can still fill — but nothing is watched or adjusted while the bot is off.</p>` : ''}
${again}`;
}

async function stopBot() {
  const ok = await confirmModal(`Stop the ${noun()}?`, stopBody(), 'Stop it', true);
  if (!ok || store.stoppedByUser) return;
  action = 'stopping';
  paintChrome();
  try {
    await store.shutdown();
  } catch {
    // the store put the reason into the banner
  } finally {
    action = null;
    store.emit();
  }
}

async function startBot() {
  const mode = store.mode;
  action = 'starting';
  paintChrome();
  try {
    if (store.isRemote) {
      await serverControl(mode === 'live' ? 'live' : 'paper', 'start');
      await sleep(SERVER_START_WAIT_MS);
    } else {
      if (mode === 'live' && !(await ensureAccepted())) return;
      const port = await startEngine(mode === 'live' ? 'live' : 'sim');
      if (isPort(port)) store.saveSettings(mode === 'live' ? { livePort: port } : { simPort: port });
    }
    if (store.mode === mode) {
      store.stoppedByUser = false;
      store.crashed = null;
      store.start();
    }
  } catch (e) {
    store.setActionError(errorText(e));
  } finally {
    action = null;
    store.emit();
  }
}

// ---- The bot switch and the live engine ---------------------------------------------------

function fallBackToSimulation() {
  if (store.mode !== 'live') return;
  store.emit(TOPICS.draftDropped);
  store.setMode('paper');
}

export async function switchBot(mode) {
  mode = mode === 'live' ? 'live' : 'paper';
  if (mode === store.mode) return;
  if (mode === 'live' && inShell() && !(await ensureAccepted())) {
    fallBackToSimulation();
    return;
  }
  if (mode === store.mode) return; // a second click already switched while the screen was up
  store.emit(TOPICS.draftDropped);
  store.setMode(mode);
  shell.renderSelfView();
  if (mode === 'live' && inShell()) ensureLiveEngine();
}

const KEY_WORDS = /credentials|api key|kraken key/i;

// Makes sure a live engine runs in the desktop window; one start at a time.
export async function ensureLiveEngine() {
  if (!inShell() || liveStarting || store.isRemote) return;
  liveStarting = true;
  try {
    if (!(await ensureAccepted())) {
      fallBackToSimulation();
      return;
    }
    const info = await endpoints();
    if (!info) return;
    const running = info.live?.running && isPort(info.live?.port) ? info.live.port : null;
    if (running !== null) {
      if (running !== store.settings.livePort) {
        store.saveSettings({ livePort: running });
        store.start();
      }
      return;
    }
    store.startingEngine = true;
    store.emit();
    try {
      const port = await startEngine('live');
      if (isPort(port)) store.saveSettings({ livePort: port });
      if (store.mode === 'live') {
        store.stoppedByUser = false;
        store.start();
      }
    } catch (e) {
      const message = errorText(e);
      if (!KEY_WORDS.test(message)) store.setActionError(message);
      else if (store.mode === 'live') {
        shell.switchView('setup');
        keyNotice = KEY_NOTICE;
      }
    }
  } finally {
    liveStarting = false;
    store.startingEngine = false;
    store.emit();
  }
}

// Wires the chrome's own buttons; `lent` is what the page shell lends it (see `shell`).
export function initChrome(lent) {
  shell = lent;
  for (const b of $$('.mode-switch [data-mode]')) b.addEventListener('click', () => switchBot(b.dataset.mode));
  $('#btn-pause').addEventListener('click', () => (store.isPaused ? store.resume() : store.pause()).catch(() => {}));
  $('#btn-check').addEventListener('click', () => store.tickNow().catch(() => {}));
  $('#btn-stop').addEventListener('click', () =>
    store.stoppedByUser || store.crashed ? (inShell() ? startBot() : null) : stopBot());
  $('#btn-legal').addEventListener('click', (e) => {
    e.preventDefault();
    showDocs();
  });
  document.addEventListener('qm:credentialsSaved', () => {
    if (inShell()) ensureLiveEngine();
  });
}
