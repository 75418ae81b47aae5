// The Run on a server view: in the desktop app it walks the user through renting a server and
// installing the bots there (with the installer's output as it arrives), then acts as the
// server's remote control: health of both bots, restarts, the live bot's log, an update, the
// key lock steps, the phone link with its QR code, and moving the bots back or forgetting the
// server. In a plain browser it only explains. Every text from the server is shown as text.

import { Api } from '../api.js';
import { store } from '../state.js';
import { paint } from '../paint.js';
import {
  inShell, errorText, autoConfigure, serverInfo, serverPending, serverKey, serverLog, serverInstall, serverControl,
  serverDisconnect, legalStatus,
} from '../shell.js';
import { html, Markup, money, preserveFocus } from '../util.js';
import { confirmModal } from '../modal.js';

const LEGAL_FIRST = 'A server runs your live bot too, so the licence and risk disclosure have to be accepted first.';
const EMPTY_ADDRESS = 'Type the server’s public IP address first.';
const EXAMPLE_ADDRESS = '203.0.113.10';
const LOG_POLL_MS = 1000;
const ADOPT_TRIES_SERVER = 30;
// Back on this computer the simulation engine may be starting cold: wait as long as the boot.
const ADOPT_TRIES_LOCAL = 60;
const RESTART_CHECK_MS = 4000;
const COPIED_MS = 1600;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- Pure helpers ------------------------------------------------------------------------

// The private IPv4 address inside a typed address ("user@a.b.c.d:port"), or ''.
export function privateAddress(address) {
  const rest = String(address ?? '').slice(String(address ?? '').lastIndexOf('@') + 1);
  const m = /^(\d+)\.(\d+)\.(\d+)\.(\d+)(?::\d+)?$/.exec(rest);
  if (!m) return '';
  const a = Number(m[1]);
  const b = Number(m[2]);
  const isPrivate =
    a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) || a === 127 ||
    (a === 100 && b >= 64 && b <= 127);
  return isPrivate ? `${m[1]}.${m[2]}.${m[3]}.${m[4]}` : '';
}

// The installer's output as the user sees it: without its machine-readable lines (one of
// them carries the token), at most one blank line in a row, trimmed.
export function cleanLog(output) {
  return String(output ?? '')
    .split(/\r?\n/)
    .filter((line) => !/^QUILLMOOR_[A-Z_]*(=|$)/.test(line.trim()))
    .join('\n')
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}

// The link that opens the live bot's pages on a phone, token included.
export function phoneLink(info) {
  return `${String(info.url).replace(/\/+$/, '')}/live/ui/#token=${encodeURIComponent(info.token)}`;
}

// The server's address as the exchange sees it: `host` without a user and a port.
export function bareServerHost(host) {
  const rest = String(host ?? '').slice(String(host ?? '').lastIndexOf('@') + 1);
  const colon = rest.indexOf(':');
  return colon < 0 ? rest : rest.slice(0, colon);
}

const isPending = (v) => v !== null && typeof v === 'object' && typeof v.host === 'string';

// The move-pending mark (an install whose end this app never saw), or null.
const loadPending = () => serverPending().then((p) => (isPending(p) ? p : null), () => null);

const isRecord = (v) =>
  v !== null && typeof v === 'object' && typeof v.url === 'string' && v.url !== '' && typeof v.token === 'string';

// ---- Module state --------------------------------------------------------------------------

// What the view holds between paints, with the element it paints into and the QR code
// generator once loaded. `reset` starts the view afresh.
const fresh = () => ({
  info: undefined, // undefined: not loaded yet; null: none
  pending: null, // { host, since } while an install's outcome is unknown
  loading: null,
  key: '',
  keyError: '',
  address: '',
  bring: true,
  installing: false,
  output: '',
  timer: null,
  result: null, // { ok, text }
  health: { live: undefined, paper: undefined }, // undefined before a check, { status } or { error }
  healthError: '',
  serverLog: null,
  working: false,
  qrOpen: false,
  linkShown: false,
  container: null,
  qrLib: undefined, // undefined: not asked; null: unavailable; else the generator
  qrLoading: null,
});
const S = { ...fresh(), reset: () => Object.assign(S, fresh()) };

// Tests start each case from a fresh view.
export function resetServerView() {
  if (S.timer) clearInterval(S.timer);
  S.reset();
}

// ---- Rendering -----------------------------------------------------------------------------

export async function renderServer(el) {
  S.container = el;
  wire(el);
  if (!inShell()) return paintView();
  if (S.info === undefined) {
    paintView();
    S.loading ??= serverInfo().then((i) => (isRecord(i) ? i : null), () => null);
    S.info = await S.loading;
    S.loading = null;
    if (!S.info) S.pending = await loadPending();
  }
  if (!S.info && !S.key && !S.keyError) loadKey();
  if (S.info && !S.installing) checkHealth();
  paintView();
}

function paintView() {
  if (!S.container) return;
  preserveFocus(S.container, (el) => {
    paint(el, markup());
  });
}

function markup() {
  if (!inShell()) return browserView();
  if (S.info === undefined) return html`<p class="muted">Loading…</p>`;
  return S.info ? connectedView(S.info) : setupView();
}

function notice(kind, body) {
  const cls = kind === 'red' ? 'banner banner-error' : kind === 'amber' ? 'banner banner-note' : 'banner banner-update';
  return html`<div class="${cls}"><div>${body}</div></div>`;
}

function resultNotice() {
  if (!S.result) return html``;
  return html`<div data-part="result">${notice(S.result.ok ? 'plain' : 'red', S.result.text)}</div>`;
}

function progressBlock() {
  if (!S.installing && !S.output && !S.result) return html``;
  const text = cleanLog(S.output);
  return html`<div class="srv-progress">
    ${resultNotice()}
    ${S.output
      ? html`<div class="srv-label">${S.installing ? 'Working — this takes 2 to 5 minutes the first time' : 'What happened'}</div>
        <pre class="srv-log" data-part="output">${text}</pre>`
      : html``}
  </div>`;
}

function browserView() {
  const remote = store.isRemote
    ? html`<div class="card srv-card">
        <h2>You're looking at your server</h2>
        <p>This page is served by the bots on your server at <b>${store.settings.remote.url}</b>. Everything works as in the
        app, and every change goes straight to the bots on the server.</p>
      </div>`
    : html``;
  return html`<div class="srv">
    <p class="srv-intro">Putting Quillmoor on a server is done from the desktop app (this tab there walks you through it).</p>
    ${remote}
  </div>`;
}

function keyBlock() {
  if (S.keyError) return notice('red', S.keyError);
  return html`<div class="srv-key">
    <code data-part="key">${S.key || 'making a key…'}</code>
    <button class="btn" data-act="copy-key" ${S.key ? '' : new Markup('disabled')}>Copy</button>
  </div>`;
}

// An install whose end this app never saw: the server may be running the bots now.
function pendingCard() {
  if (!S.pending || S.installing) return html``;
  const busy = S.working ? new Markup('disabled') : '';
  return html`<div class="card srv-card" data-part="pending">
    <h2>Your bots may be moving to your server</h2>
    <p>The connection to <b>${S.pending.host || 'your server'}</b> ended before the install did, so it may still be finishing
    there. The live bot on this computer stays stopped, so your exchange account isn't traded from two places.</p>
    <p>Press <b>Install again</b> to finish the move or see how it ended. <b>Forget</b> keeps the bots on this computer
    instead; anything already running on the server keeps running.</p>
    <div class="srv-buttons">
      <button class="btn btn-primary" data-act="install-again" ${busy}>Install again</button>
      <button class="btn btn-danger-outline" data-act="forget-pending" ${busy}>Forget</button>
    </div>
  </div>`;
}

function setupView() {
  const off = !S.bring;
  const disabled = S.installing ? new Markup('disabled') : '';
  return html`<div class="srv">
    ${pendingCard()}
    ${S.pending && !S.installing
      ? html``
      : html`<p class="srv-intro">Your bots run on this computer now, so they stop when it sleeps or shuts down. A small rented
        server runs them round the clock. The server is yours: you pay the hosting company directly, this app becomes its
        remote control, and your exchange key and money never pass through us.</p>`}

    <div class="card srv-card">
      <h2>1 · Rent a server</h2>
      <p>Any Linux server works. The simplest is a DigitalOcean “Droplet”; the smallest one (about $4–6 a month) is plenty.
      On their site:</p>
      <ol class="srv-steps">
        <li>Sign up and create a Droplet.</li>
        <li>Choose the image <b>Ubuntu 24.04</b>, size <b>Basic</b>, <b>Regular</b>, the cheapest, and a region in your own
        country (the exchange pays attention to where requests come from).</li>
        <li>Under Authentication choose <b>SSH key</b>, then <b>New SSH Key</b>, and paste the key below under any name.</li>
        <li>Create it and copy its <b>public IPv4</b> address (four numbers with dots) — not the private IP, which starts
        with 10. and only works inside the provider.</li>
      </ol>
      <div class="srv-label">This app's key</div>
      ${keyBlock()}
      <p class="muted srv-small">The key only lets this app log in to your server to set it up and update it. It is no
      password and reaches nothing else. On a server made without it, paste it on a new line of
      <code>/root/.ssh/authorized_keys</code> through the server's web console.</p>
    </div>

    <div class="card srv-card">
      <h2>2 · Put Quillmoor on it</h2>
      <label class="field"><span>The server's public IP address</span>
        <input id="srv-address" type="text" spellcheck="false" autocomplete="off" placeholder="${EXAMPLE_ADDRESS}"
          value="${S.address}" ${disabled}>
      </label>
      <p class="muted srv-small">On DigitalOcean this is the Public IPv4 on the Droplet's page. The app logs in as root; another
      user or SSH port is written <code>name@address:port</code>.</p>
      <label class="srv-switch"><input id="srv-bring" type="checkbox" ${S.bring ? new Markup('checked') : ''} ${disabled}>
        <span><b>Move my bots over</b><br><span class="muted srv-small">Both bots' settings, history, open trades and orders,
        and the saved exchange key go to the server, so they carry on there.</span></span></label>
      ${off
        ? notice('red', html`<b>Leave this on if the live bot has anything open.</b> A live bot on the server that doesn't
          know this computer's trades cancels their orders on the exchange when it starts — the safety net under a coin
          you hold included.`)
        : html``}
      ${notice('amber', 'Afterwards the bots on this computer stop and run only on the server: one live bot per exchange account. You can move them back at any time.')}
      <div class="srv-buttons">
        <button class="btn btn-primary" data-act="install" ${S.installing || !S.key ? new Markup('disabled') : ''}>
          ${S.installing ? 'Installing…' : 'Install on my server'}</button>
      </div>
      ${progressBlock()}
    </div>
  </div>`;
}

function botMetric(mode) {
  const h = S.health[mode];
  if (h === undefined) return html`<span data-bot="${mode}">…</span>`;
  if (h.error !== undefined) return html`<span class="neg" data-bot="${mode}">not answering</span>`;
  const st = h.status ?? {};
  if (st.waiting) return html`<span data-bot="${mode}">waiting to start</span>`;
  if (st.paused) return html`<span data-bot="${mode}">paused</span>`;
  return html`<span class="pos" data-bot="${mode}">running · ${money(st.equity ?? 0)}</span>`;
}

function phoneCard(info) {
  const link = phoneLink(info);
  const shown = S.linkShown ? link : `${String(info.url).replace(/\/+$/, '')}/live/ui/#token=••••••••••••`;
  return html`<div class="card srv-card">
    <h2>On your phone</h2>
    <p>Scan the code with your phone's camera, or with the Pellacor phone app (tap + and scan), or open the link in the
    phone's browser. You get the same screens, with no VPN.</p>
    <details class="srv-qr" data-part="qr" ${S.qrOpen ? new Markup('open') : ''}>
      <summary>Show the code to scan</summary>
      <div class="srv-qr-box">${S.qrOpen ? qrSvg(link) : html``}</div>
    </details>
    <div class="srv-key">
      <code data-part="link">${shown}</code>
      <button class="btn" data-act="show-link">${S.linkShown ? 'Hide' : 'Show'}</button>
      <button class="btn" data-act="copy-link">Copy link</button>
    </div>
    ${info.https_ok
      ? html``
      : html`<p class="muted srv-small">Your server has its own certificate (it is reached by its IP address, not a domain
        name), so the first time the phone's browser asks whether to trust it. Check the address is your server's, then
        accept.</p>`}
    ${notice('amber', 'The code and the link contain your bots’ password. Show them only to your own phone and send them only to yourself: anyone who has them controls your bots.')}
  </div>`;
}

function connectedView(info) {
  const busy = S.working || S.installing ? new Markup('disabled') : '';
  const log = S.serverLog === null ? html`` : html`<pre class="srv-log" data-part="server-log">${S.serverLog === '' ? '(empty)' : S.serverLog}</pre>`;
  const progress = S.installing || (S.output && !(S.result && S.result.ok)) ? progressBlock() : resultNotice();
  return html`<div class="srv">
    <p class="srv-intro">Your bots run on your server and keep going with this computer off. This app is their remote
    control: every tab shows the server's bots.</p>

    <div class="card srv-card">
      <h2>Your server</h2>
      <div class="srv-metrics">
        <div><div class="srv-label">Address</div><div data-part="host">${info.host}</div></div>
        <div><div class="srv-label">Program version</div><div>${info.version || '?'}</div></div>
        <div><div class="srv-label">Live bot</div><div>${botMetric('live')}</div></div>
        <div><div class="srv-label">Simulation bot</div><div>${botMetric('paper')}</div></div>
      </div>
      ${S.healthError ? notice('amber', S.healthError) : html``}
      <div class="srv-buttons">
        <button class="btn" data-act="check" ${busy}>Check again</button>
        <button class="btn" data-act="restart-live" ${busy}>Restart the live bot</button>
        <button class="btn" data-act="restart-paper" ${busy}>Restart the simulation bot</button>
        <button class="btn" data-act="log" ${busy}>Show the live bot's server log</button>
        <button class="btn" data-act="update" ${busy}>Update the server's program</button>
      </div>
      ${progress}
      ${log}
    </div>

    <div class="card srv-card">
      <h2>Lock your Kraken key to this server</h2>
      <p>Kraken can refuse your key everywhere except from your server, which makes a copied key useless. Do this once the
      live bot runs well on the server:</p>
      <ol class="srv-steps">
        <li>On Kraken Pro's web site open the profile icon, then <b>Settings</b>, <b>API</b>, the key you gave this app, and
        <b>Edit</b>.</li>
        <li>Switch on <b>IP address restriction</b> (about halfway down, under the permissions).</li>
        <li>Type your server's public IP, <b>${bareServerHost(info.host)}</b>, and save at the bottom. Leave the permissions as
        they are.</li>
        <li>Back here, press <b>Check again</b>: the live bot should still say running. If it shows a key error, switch the
        restriction off again and ask for help.</li>
      </ol>
      <p class="muted srv-small">Afterwards the key no longer works from this computer: before moving the bots back, switch the
      restriction off first, or the live bot here can't reach the exchange.</p>
    </div>

    ${phoneCard(info)}

    <div class="card srv-card">
      <h2>Stop using the server</h2>
      <p><b>Move the bots back here</b> stops them on the server and brings their state home. <b>Forget this server</b> only
      disconnects this app, and anything on the server keeps running. Either way the server keeps billing until you
      delete it at the hosting company.</p>
      <div class="srv-buttons">
        <button class="btn" data-act="move-back" ${busy}>Move the bots back here</button>
        <button class="btn btn-danger-outline" data-act="forget" ${busy}>Forget this server</button>
      </div>
    </div>
  </div>`;
}

// ---- QR code -------------------------------------------------------------------------------

function loadQr() {
  S.qrLoading ??= import('../vendor/qrcode.js').then(
    (m) => {
      S.qrLib = m.default;
      if (S.qrLib?.stringToBytesFuncs?.['UTF-8']) S.qrLib.stringToBytes = S.qrLib.stringToBytesFuncs['UTF-8'];
    },
    () => {
      S.qrLib = null;
    },
  );
  return S.qrLoading;
}

// The link as a QR code (level M, version chosen by the generator) drawn as inline SVG: cells
// of 4 units, a margin of 4 cells, 220 by 220 pixels on white. Nothing when it can't be made.
function qrSvg(text) {
  if (S.qrLib === undefined) {
    loadQr().then(paintView);
    return html``;
  }
  if (!S.qrLib) return html``;
  let qr;
  try {
    qr = S.qrLib(0, 'M');
    qr.addData(text);
    qr.make();
  } catch {
    return html``;
  }
  const n = qr.getModuleCount();
  const size = (n + 8) * 4;
  let d = '';
  for (let r = 0; r < n; r++)
    for (let c = 0; c < n; c++) if (qr.isDark(r, c)) d += `M${(c + 4) * 4},${(r + 4) * 4}h4v4h-4z`;
  return html`<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${size} ${size}" width="220" height="220" \
shape-rendering="crispEdges" role="img" aria-label="QR code of the phone link"><rect width="${size}" \
height="${size}" fill="#fff"/><path d="${d}" fill="#000"/></svg>`;
}

// ---- Actions -------------------------------------------------------------------------------

function wire(el) {
  if (el.dataset.serverWired) return;
  el.dataset.serverWired = '1';
  el.addEventListener('click', (e) => {
    const button = e.target.closest('[data-act]');
    if (button && el.contains(button) && !button.disabled) act(button.dataset.act, button);
  });
  el.addEventListener('input', (e) => {
    if (e.target.id === 'srv-address') S.address = e.target.value;
  });
  el.addEventListener('change', (e) => {
    if (e.target.id === 'srv-bring') {
      S.bring = e.target.checked;
      paintView();
    }
  });
  el.addEventListener(
    'toggle',
    (e) => {
      if (e.target.dataset?.part !== 'qr') return;
      const open = e.target.open;
      if (open === S.qrOpen) return;
      S.qrOpen = open;
      paintView();
    },
    true,
  );
}

function act(name, button) {
  switch (name) {
    case 'install': return install(S.address, S.bring, false);
    case 'install-again': return S.pending && install(S.pending.host, S.bring, false);
    case 'forget-pending': return forgetPending();
    case 'copy-key': return copy(button, S.key, 'Copy');
    case 'copy-link': return S.info && copy(button, phoneLink(S.info), 'Copy link');
    case 'show-link':
      S.linkShown = !S.linkShown;
      return paintView();
    case 'check': return action(() => checkHealth());
    case 'restart-live': return restart('live');
    case 'restart-paper': return restart('paper');
    case 'log':
      return action(async () => {
        S.serverLog = String((await serverControl('live', 'log')) ?? '');
      });
    case 'update': return update();
    case 'move-back': return leave(true);
    case 'forget': return leave(false);
    default: return undefined;
  }
}

async function copy(button, text, label) {
  let done = false;
  try {
    await navigator.clipboard.writeText(text);
    done = true;
  } catch {
    done = false;
  }
  button.textContent = done ? 'Copied' : 'Select it and copy';
  setTimeout(() => {
    if (button.isConnected) button.textContent = label;
  }, COPIED_MS);
}

async function loadKey() {
  try {
    S.key = String(await serverKey());
    S.keyError = '';
  } catch (e) {
    S.keyError = errorText(e);
  }
  paintView();
}

// One action at a time; each clears the result and the server log first.
async function action(fn) {
  if (S.working || S.installing) return;
  S.working = true;
  S.result = null;
  S.serverLog = null;
  paintView();
  try {
    await fn();
  } catch (e) {
    S.result = { ok: false, text: errorText(e) };
  } finally {
    S.working = false;
    paintView();
  }
}

function restart(mode) {
  return action(async () => {
    await serverControl(mode, 'restart');
    S.result = { ok: true, text: mode === 'live' ? 'The live bot restarted on the server.' : 'The simulation bot restarted on the server.' };
    setTimeout(() => checkHealth(), RESTART_CHECK_MS);
  });
}

export async function checkHealth() {
  const info = S.info;
  if (!info) return;
  const base = String(info.url).replace(/\/+$/, '');
  const ask = (mode) => new Api(`${base}/${mode}`, info.token).request('/status', { timeout: 12000 });
  const [live, paper] = await Promise.allSettled([ask('live'), ask('paper')]);
  if (S.info !== info) return; // the server was left meanwhile
  const one = (r) => (r.status === 'fulfilled' ? { status: r.value } : { error: errorText(r.reason) });
  S.health = { live: one(live), paper: one(paper) };
  S.healthError = '';
  if (live.status === 'rejected' && paper.status === 'rejected') {
    S.healthError = info.https_ok
      ? 'Neither bot is answering over https. Check the server is switched on, then Restart.'
      : 'The server’s secure address isn’t ready yet — the certificate can take a few minutes after installing. Check again shortly.';
  }
  paintView();
}

async function legalAccepted() {
  try {
    return (await legalStatus())?.accepted === true;
  } catch {
    return false;
  }
}

function fail(text) {
  S.result = { ok: false, text };
  paintView();
}

// Repaints only the output box while the installer writes, keeping it at its end when the
// user had it there.
function showOutput() {
  const box = S.container?.querySelector('[data-part="output"]');
  if (!box) return paintView();
  const atEnd = box.scrollHeight - box.scrollTop - box.clientHeight <= 20;
  box.textContent = cleanLog(S.output);
  if (atEnd) box.scrollTop = box.scrollHeight;
  return undefined;
}

async function pollLog() {
  try {
    S.output = String((await serverLog()) ?? '');
  } catch {
    // keep the last output
  }
}

async function install(typed, bring, isUpdate) {
  if (S.installing || S.working) return;
  const address = String(typed ?? '').trim();
  if (!address) return fail(EMPTY_ADDRESS);
  const priv = privateAddress(address);
  if (priv)
    return fail(
      `${priv} is a private address — it only works inside the server company's own network, so this computer can't reach it. Use the server’s Public IPv4 instead (on DigitalOcean it's on the Droplet's page, above the Private IP).`,
    );
  if (!(await legalAccepted())) return fail(LEGAL_FIRST);
  if (!isUpdate) {
    const body = html`<p>The app logs in to <b>${address}</b>, installs the program and starts both bots there. This takes 2 to
      5 minutes.</p>${bring ? html`<p>The bots on this computer stop first so their state can move over.</p>` : html``}
      <p>Either way, from then on they run only on the server.</p>`;
    if (!(await confirmModal('Put Quillmoor on this server?', body, 'Install'))) return;
  }
  S.installing = true;
  S.result = null;
  S.output = '';
  S.serverLog = null;
  paintView();
  S.timer = setInterval(async () => {
    await pollLog();
    if (S.installing) showOutput();
  }, LOG_POLL_MS);
  try {
    const info = await serverInstall(address, isUpdate ? false : bring);
    S.info = isRecord(info) ? info : S.info;
    S.pending = null;
    S.result = {
      ok: true,
      text: isUpdate
        ? `Updated. The server runs version ${info?.version ?? '?'}.`
        : 'Done — your bots now run on the server. Every tab shows them from here on.',
    };
    await adoptServer();
  } catch (e) {
    S.result = { ok: false, text: errorText(e) };
    try {
      const saved = await serverInfo();
      if (isRecord(saved)) {
        S.info = saved;
        await adoptServer();
      } else {
        S.pending = await loadPending();
      }
    } catch {
      // the record stays as it was
    }
  } finally {
    clearInterval(S.timer);
    S.timer = null;
    await pollLog();
    S.installing = false;
    paintView();
    if (S.info) checkHealth();
  }
}

async function update() {
  if (!S.info || S.working || S.installing) return;
  const body = html`<p>Your server gets this app's version of the bot. Both bots restart once (about 15 seconds).</p>
    <p>Their settings, trades and the key on the server are not touched.</p>`;
  if (!(await confirmModal('Update the program on your server?', body, 'Update'))) return;
  await install(S.info.host, false, true);
}

// Points the whole page at the server, or back at this computer.
async function adoptServer() {
  const tries = S.info ? ADOPT_TRIES_SERVER : ADOPT_TRIES_LOCAL;
  for (let i = 0; i < tries; i++) {
    if (await autoConfigure(store, !S.info)) break;
    if (i + 1 < tries) await sleep(1000);
  }
  store.stoppedByUser = false;
  store.start();
}

const FORGET_BODY = html`<p>The app stops talking to the server. Anything running there keeps running — a live bot trading your
  account included.</p><p>Only the simulation starts on this computer; the live bot here waits until you start it, so the
  account is never traded from two places by accident. To stop the server's bots, move them back instead, or delete the
  server at the hosting company.</p>`;

// Forgets an install whose end was never seen: the mark goes and this computer runs the bots.
async function forgetPending() {
  if (!S.pending || S.working || S.installing) return;
  if (!(await confirmModal('Forget this server?', FORGET_BODY, 'Forget it', true))) return;
  await action(async () => {
    const message = await serverDisconnect(false);
    S.pending = null;
    S.output = '';
    S.result = { ok: true, text: String(message ?? '') };
    paintView();
    await adoptServer();
  });
}

async function leave(moveBack) {
  if (!S.info || S.working || S.installing) return;
  const yes = moveBack
    ? await confirmModal(
      'Move the bots back to this computer?',
      html`<p>The bots stop on the server and their state — settings, history, open trades and the orders they mind — is
        copied back. They then run on this computer and stop when it sleeps.</p>
        <p>If you locked your Kraken key to the server's address, switch that restriction off on Kraken first, or the live
        bot here is refused.</p>`,
      'Move them back',
    )
    : await confirmModal('Forget this server?', FORGET_BODY, 'Forget it', true);
  if (!yes) return;
  await action(async () => {
    const message = await serverDisconnect(moveBack);
    S.info = null;
    S.health = { live: undefined, paper: undefined };
    S.healthError = '';
    S.output = '';
    S.qrOpen = false;
    S.linkShown = false;
    S.result = { ok: true, text: String(message ?? '') };
    try {
      S.key = String(await serverKey());
      S.keyError = '';
    } catch {
      // keep the key shown before
    }
    store.saveSettings({ remote: null });
    paintView(); // the message shows while a cold local engine may take a minute to answer
    await adoptServer();
  });
}
