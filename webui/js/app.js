// The page shell: the table of views and switching between them, the connect gate, the boot
// in the desktop window and in a browser (pairing link, user's server, engine's own pages),
// and re-rendering the current view without interrupting what the user is doing.

import { Api } from './api.js';
import { store, bareHost, GENERIC_START } from './state.js';
import { inShell, autoConfigure } from './shell.js';
import { $, $$, pointerHeld, whenIdle, isEditing, preserveFocus, html } from './util.js';
import { confirmModal } from './modal.js';
import { initUpdates } from './update.js';
import { initChrome, paintChrome } from './chrome.js';
import { watchEngines } from './engine_watch.js';
import { renderDashboard } from './views/dashboard.js';
import { renderPositions } from './views/positions.js';
import { renderTrades } from './views/trades.js';
import { renderActivity } from './views/activity.js';
import { renderControls } from './views/controls.js';
import { renderSimulation } from './views/simulation.js';
import { renderGuide } from './views/guide.js';
import { renderLogs, stopLogs } from './views/logs.js';
import { renderSetup, refreshStatus } from './views/setup.js';
import { renderServer } from './views/server.js';

export const VIEWS = {
  dashboard: { title: 'Overview', render: renderDashboard, self: false },
  positions: { title: 'Positions', render: renderPositions, self: false },
  trades: { title: 'Past trades', render: renderTrades, self: false },
  activity: { title: 'Activity', render: renderActivity, self: false },
  controls: { title: 'Controls', render: renderControls, self: false },
  simulation: { title: 'Backtest', render: renderSimulation, self: true },
  guide: { title: 'How it works', render: renderGuide, self: true },
  logs: { title: 'Technical log', render: renderLogs, self: true },
  setup: { title: 'Kraken connection', render: renderSetup, self: true },
  server: { title: 'Run on a server', render: renderServer, self: true },
};

export const MAX_DEFER_MS = 30000;
const DESKTOP_TRIES = 60;
const DESKTOP_RETRY_MS = 5000;
const GATE_CHECK_MS = 4000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const section = (key) => document.getElementById(`view-${key}`);

let current = 'dashboard';

// ---- Views and re-rendering --------------------------------------------------------------

let deferred = null;
let firstDeferral = null;

// A slider or a box keeps the focus after it was used, but a rebuild does not interrupt it
// once the pointer is up (its value and focus are put back); only fields one types in do.
function typingIn(el) {
  if (!isEditing(el)) return false;
  const f = document.activeElement;
  return !(f.tagName === 'INPUT' && ['range', 'checkbox', 'radio', 'button', 'submit', 'color'].includes(f.type));
}

const busyIn = (el) => pointerHeld() || typingIn(el);

function runDeferred() {
  if (!deferred || busyIn(deferred.el)) return;
  const { view, el } = deferred;
  deferred = null;
  firstDeferral = null;
  preserveFocus(el, view.render);
}

export function renderView(view, el) {
  if (busyIn(el)) {
    const now = Date.now();
    if (firstDeferral === null) firstDeferral = now;
    if (now - firstDeferral < MAX_DEFER_MS) {
      deferred = { view, el };
      whenIdle('view', runDeferred);
      return;
    }
    firstDeferral = now;
    deferred = null;
  } else {
    deferred = null;
    firstDeferral = null;
  }
  preserveFocus(el, view.render);
}

export function paint() {
  paintChrome();
  const view = VIEWS[current];
  $('#view-title').textContent = view.title;
  const banner = store.lastError && !store._errFromPoll ? store.lastError : null;
  $('#err-text').textContent = banner ?? '';
  $('#err-banner').hidden = banner === null;
  if (!view.self) renderView(view, section(current));
}

function setAdvanced(open) {
  $('#nav-advanced-items').hidden = !open;
  $('#nav-advanced').setAttribute('aria-expanded', String(open));
  $('#nav-advanced .nav-icon').textContent = open ? '▾' : '▸';
}

export function switchView(key) {
  if (!Object.prototype.hasOwnProperty.call(VIEWS, key)) return;
  if (current === 'logs' && key !== 'logs') stopLogs();
  if (key !== current && store.lastError && !store._errFromPoll) {
    store.lastError = null;
  }
  if (key === 'logs' || key === 'setup') setAdvanced(true);
  current = key;
  for (const a of $$('#nav [data-view]')) a.classList.toggle('active', a.dataset.view === key);
  for (const k of Object.keys(VIEWS)) section(k).hidden = k !== key;
  if (VIEWS[key].self) VIEWS[key].render(section(key));
  paint();
}

// ---- The connect gate --------------------------------------------------------------------

function isLoopback(host) {
  return host === 'localhost' || host === '::1' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

function gateMessage(text, kind = '') {
  const msg = $('#gate-msg');
  msg.textContent = text ?? '';
  msg.className = 'gate-msg' + (kind ? ' ' + kind : '');
}

function updateGateWarning() {
  const host = bareHost($('#gate-host').value);
  const warn = $('#gate-warn');
  warn.hidden = isLoopback(host);
  warn.textContent = warn.hidden ? '' : `${host} is not this computer: the bots speak plain http, so the access token will travel unencrypted over the network.`;
}

function hintLine(label, command) {
  const line = document.createElement('div');
  const b = document.createElement('span');
  b.className = 'gate-diag-label';
  b.textContent = label;
  const code = document.createElement('code');
  code.textContent = command;
  line.append(b, ' ', code);
  return line;
}

export function showGate(message) {
  const s = store.settings;
  $('#gate-host').value = s.host || '127.0.0.1';
  $('#gate-live-port').value = String(s.livePort || 8797);
  $('#gate-sim-port').value = String(s.simPort || 8798);
  $('#gate-token').value = s.token || '';
  updateGateWarning();
  gateMessage(message);
  const diag = $('#gate-diag');
  diag.replaceChildren();
  if (!inShell()) {
    // The command the simulation engine last gave; before any, the generic one and the
    // one of a build from source.
    const kept = store.startCommand('paper');
    diag.append(hintLine('Start a bot first:', kept ?? GENERIC_START.paper));
    if (!kept) diag.append(hintLine('From the source:', 'make run'));
    diag.append(hintLine('Token:', 'cat ~/.quillmoor/api_token'));
  }
  $('#gate').hidden = false;
  $('#app').hidden = true;
}

function showApp() {
  $('#gate').hidden = true;
  $('#app').hidden = false;
}

const portField = (sel, dflt) => {
  const t = $(sel).value.trim();
  const n = /^\d+$/.test(t) ? Number(t) : NaN;
  return Number.isInteger(n) && n > 0 && n < 65536 ? n : dflt;
};

async function probe(host, port, token) {
  try {
    await new Api(`http://${host}:${port}`, token).status();
    return 'up';
  } catch (e) {
    return e?.status === 401 ? 'token' : 'down';
  }
}

async function connect() {
  const button = $('#gate-connect');
  if (button.disabled) return;
  const host = bareHost($('#gate-host').value);
  const livePort = portField('#gate-live-port', 8797);
  const simPort = portField('#gate-sim-port', 8798);
  const token = $('#gate-token').value.trim();
  if (!isLoopback(host)) {
    const ok = await confirmModal(
      'Send the token unencrypted?',
      html`<p><b>${host}</b> is not this computer. The bots answer plain http, so the access token will travel unencrypted over the network, where anyone on the way can read it and take control of the bots.</p><p>Connect only over a network you trust, or use the bots on your own server through its https address.</p>`,
      'Connect anyway',
      true,
    );
    if (!ok) return;
  }
  button.disabled = true;
  gateMessage('Connecting…');
  const [live, sim] = await Promise.all([probe(host, livePort, token), probe(host, simPort, token)]);
  button.disabled = false;
  if (live === 'token' || sim === 'token') {
    gateMessage('A bot answered but the token is wrong. It is in ~/.quillmoor/api_token.', 'err');
    return;
  }
  if (live !== 'up' && sim !== 'up') {
    gateMessage('Could not reach either bot. Is one running? Check the address and ports.', 'err');
    return;
  }
  store.saveSettings({ host, livePort, simPort, token, remote: null });
  if (live !== 'up') store.setMode('paper');
  if (sim !== 'up') store.setMode('live');
  await refreshStatus().catch(() => {});
  gateMessage(
    live === 'up' && sim === 'up'
      ? 'Connected to both bots.'
      : live === 'up'
        ? 'Connected to the live bot.'
        : 'Connected to the simulation bot.',
    'ok',
  );
  showApp();
  store.start();
}

// ---- Boot ----------------------------------------------------------------------------------

async function bootDesktop() {
  showApp();
  let configured = false;
  for (let i = 0; i < DESKTOP_TRIES && !configured; i++) {
    configured = await autoConfigure(store, true);
    if (!configured && i + 1 < DESKTOP_TRIES) await sleep(1000);
  }
  store.setMode('paper');
  await refreshStatus().catch(() => {});
  store.start();
  if (!configured) keepLookingForEngine();
}

// A slow engine start can outlast the sixty tries: keep asking the desktop program in the
// background and start polling the engine once it has a port.
async function keepLookingForEngine() {
  for (;;) {
    await sleep(DESKTOP_RETRY_MS);
    if (await autoConfigure(store, true)) {
      store.start();
      return;
    }
  }
}

function readFragment() {
  const hash = location.hash.replace(/^#/, '');
  if (!hash) return {};
  const p = new URLSearchParams(hash);
  const port = (k) => {
    const t = p.get(k);
    return t !== null && /^\d+$/.test(t) && Number(t) > 0 && Number(t) < 65536 ? Number(t) : null;
  };
  return { token: p.get('token'), sim: port('sim'), live: port('live'), namedPort: p.has('sim') || p.has('live') };
}

async function engineMode() {
  const res = await fetch(location.origin + '/', { cache: 'no-store' });
  if (!res.ok) throw new Error(`status ${res.status}`);
  const info = await res.json();
  return info?.mode === 'live' ? 'live' : 'paper';
}

async function bootBrowser() {
  const frag = readFragment();
  if (frag.token !== null && frag.token !== undefined) {
    const patch = { token: frag.token };
    if (frag.sim !== null) patch.simPort = frag.sim;
    if (frag.live !== null) patch.livePort = frag.live;
    store.saveSettings(patch);
    history.replaceState(null, '', location.pathname);
  }
  const segments = location.pathname.split('/');
  if ((segments[1] === 'live' || segments[1] === 'paper') && segments[2] === 'ui') {
    const token = frag.token ?? store.settings.remote?.token ?? '';
    store.saveSettings({ remote: { url: location.origin, token } });
    store.setMode(segments[1]);
    store.stop();
  } else if (/^\/ui(\/|$)/.test(location.pathname) && location.port !== '' && !frag.namedPort) {
    try {
      const mode = await engineMode();
      const port = Number(location.port);
      store.saveSettings(mode === 'live' ? { host: location.hostname, livePort: port } : { host: location.hostname, simPort: port });
      store.setMode(mode);
      store.stop();
    } catch {
      // not an engine after all: the gate asks
    }
  }
  if (store.currentToken()) {
    showApp();
    store.start();
    // Only saved settings that never reached a bot lead back to the gate: a bot that stops
    // or a switch to one that is down later is the badge's to tell.
    setTimeout(() => {
      if (!store.reached && !store.stoppedByUser && $('#gate').hidden) {
        showGate('Could not reach the bot with the saved settings.');
      }
    }, GATE_CHECK_MS);
  } else {
    showGate();
  }
}

// ---- Wiring ------------------------------------------------------------------------------

function wire() {
  for (const a of $$('#nav [data-view]')) {
    a.addEventListener('click', (e) => {
      e.preventDefault();
      switchView(a.dataset.view);
    });
  }
  $('#nav-advanced').addEventListener('click', (e) => {
    e.preventDefault();
    setAdvanced($('#nav-advanced-items').hidden);
  });
  initChrome({
    currentView: () => current,
    switchView,
    renderSelfView: () => VIEWS[current].self && VIEWS[current].render(section(current)),
  });
  $('#err-dismiss').addEventListener('click', () => {
    store.lastError = null;
    paint();
  });
  $('#btn-refresh').addEventListener('click', () => store.reconnect());
  $('#btn-settings').addEventListener('click', () => {
    store.stop();
    showGate();
  });
  $('#gate-form').addEventListener('submit', (e) => {
    e.preventDefault();
    connect();
  });
  $('#gate-host').addEventListener('input', updateGateWarning);
  document.addEventListener('qm:goto', (e) => switchView(e.detail));
  document.addEventListener('qm:showGate', () => showGate());
  document.addEventListener('focusout', () => setTimeout(runDeferred, 0), true);
}

wire();
store.subscribe(paint);
watchEngines(store);
// Tests drive the page through `window.qm`. Only a test sets `qmTestHooks` before the
// page's scripts run (the browser tests' contexts, the desktop program's developer probe),
// so the page as shipped exposes nothing.
if (window.qmTestHooks === true) window.qm = { store, VIEWS, switchView, showGate };
switchView('dashboard');
(inShell() ? bootDesktop() : bootBrowser()).catch((e) => console.error(e));
initUpdates();
