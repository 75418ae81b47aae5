// The Kraken connection view: whether an exchange key is saved, saving, replacing and
// removing it, how to make one on the exchange, and (in a plain browser) where the page
// looks for the two bots. The secret is sent once and never kept, shown or stored here.

import { store, GENERIC_START } from '../state.js';
import { paint } from '../paint.js';
import { inShell } from '../shell.js';
import { confirmModal } from '../modal.js';
import { html, money, $ } from '../util.js';

// What the view holds between paints: the last key status (or { error } of our own
// making), whether a saved key is being replaced, the saved-key notice until the view is
// painted again, and the element it paints into. `reset` starts the view afresh.
const fresh = () => ({ status: null, replacing: false, notice: null, container: null });
const state = { ...fresh(), reset: () => Object.assign(state, fresh()) };

const REJECTED = 'Kraken rejected the key.';
const PLAIN_HTTP =
  'This page reaches the bots over plain http across the network, so the key would travel unencrypted. Open the page through your server\'s https address, or on the computer the bots run on, to save a key.';

function isLoopback(host) {
  return host === 'localhost' || host === '[::1]' || host === '::1' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

// A key may travel only over https or to this computer itself.
export function safeForKey(baseUrl) {
  let u;
  try {
    u = new URL(baseUrl);
  } catch {
    return false;
  }
  return u.protocol === 'https:' || (u.protocol === 'http:' && isLoopback(u.hostname));
}

// Runs one key request on the selected bot's engine, and on the other bot's engine only
// when the first did not answer at all: a refusal is final, so a refused secret is never
// sent twice. When both fail, an answer that refused wins over a second silence.
export async function credRequest(run, primary = store.api, other = () => store.otherApi()) {
  try {
    return await run(primary);
  } catch (first) {
    if (first?.status !== 0) throw first;
    try {
      return await run(other());
    } catch (second) {
      throw second?.status ? second : first;
    }
  }
}

const messageOf = (e, fallback) => (e && typeof e.message === 'string' && e.message !== '' ? e.message : fallback);

export async function refreshStatus() {
  try {
    state.status = await credRequest((api) => api.credentials());
  } catch {
    // the previous status stands
  }
  if (state.container && !state.container.hidden) paintView();
  return state.status;
}

export async function renderSetup(el) {
  state.container = el;
  state.notice = null;
  if (state.status === null) {
    paintView();
    try {
      state.status = await credRequest((api) => api.credentials());
    } catch (e) {
      state.status = { error: messageOf(e, 'Cannot reach bot') };
    }
  }
  paintView();
}

function keptText() {
  if (state.status?.backend === 'environment') return 'In the environment (developer setup)';
  if (store.isRemote) return 'On your server, readable by the bots alone';
  return 'On this computer only, readable by you alone';
}

function keyCard() {
  if (state.status === null) return html`<div class="card"><h3>Kraken account</h3><p class="muted">Checking…</p></div>`;
  if (typeof state.status.error === 'string' && state.status.error !== '') {
    return html`<div class="card"><h3>Kraken account</h3><p class="neg">Couldn't read the key status: ${state.status.error}</p></div>`;
  }
  const where = store.isRemote ? 'the server' : 'this computer';
  if (state.status.configured && !state.replacing) {
    return html`<div class="card">
<h3>Kraken account</h3>
<div class="metrics">
<div class="metric"><span>Status</span><b class="pos">Key saved</b></div>
<div class="metric"><span>Access key</span><b id="setup-masked">${state.status.key_masked || '—'}</b></div>
<div class="metric"><span>Kept</span><b id="setup-kept">${keptText()}</b></div>
</div>
<p class="help">The private half leaves ${where} only to sign requests to Kraken and is never shown again. The live bot picks the key up the next time it starts.</p>
<div class="row-buttons">
<button type="button" class="btn" id="setup-replace">Replace key</button>
<button type="button" class="btn btn-danger-outline" id="setup-remove">Remove key</button>
</div>
</div>`;
  }
  return html`<div class="card">
<h3>Connect your Kraken account</h3>
<p class="help">The bot trades through your own Kraken account, with an access key you create there and can cancel at any time. Until a key is saved, only practice mode runs. The key is tested with Kraken before it is saved, so a wrong paste shows at once.</p>
<form id="setup-form" class="setup-form" autocomplete="off">
<label class="field"><span>API key</span><input id="setup-key" type="text" placeholder="paste the API key" autocomplete="off" autocapitalize="off" spellcheck="false"></label>
<label class="field"><span>Private key (the secret)</span><input id="setup-secret" type="password" placeholder="paste the private key" autocomplete="new-password" autocapitalize="off" spellcheck="false"></label>
<div class="row-buttons">
<button type="submit" class="btn btn-primary" id="setup-save">Check &amp; save</button>
${state.replacing ? html`<button type="button" class="btn" id="setup-cancel">Cancel</button>` : ''}
</div>
<p id="setup-msg" class="setup-msg"></p>
</form>
</div>`;
}

const INSTRUCTIONS = html`<div class="card">
<h3>Making the key on Kraken</h3>
<ol class="steps">
<li>Sign in on Kraken Pro (pro.kraken.com), open the profile icon at the top right, then <b>Settings</b> and <b>API</b>, and create a new key with any name.</li>
<li>Under <b>Funds permissions</b> tick only <b>Query</b>. Leave <b>Deposit</b>, <b>Withdraw</b>, <b>Add withdrawal addresses</b> and <b>Earn</b> off: the bot never needs them, and nobody holding the key can then move your money.</li>
<li>Under <b>Orders and trades</b> tick all four: <b>Query open orders &amp; trades</b>, <b>Query closed orders &amp; trades</b>, <b>Create &amp; modify orders</b> and <b>Cancel &amp; close orders</b>.</li>
<li>Leave everything under <b>Data</b> off, and the switches below it (WebSocket interface, IP address restriction, key expiration and the rest) off for now. The Run on a server view says when to switch IP address restriction on.</li>
<li>Save. Kraken shows the private key only once, so copy both keys and paste them here straight away.</li>
</ol>
<p class="help">A key without the two order query permissions is refused: the bot must read its own orders to learn that one filled.</p>
<p class="help">The bot only ever uses the amount set under Controls → Costs and orders → Real money the bot may use. Cancelling the key on Kraken cuts the bot off at once.</p>
</div>`;

function connectionCard() {
  const s = store.settings;
  const token = store.currentToken() ? '••••••' : 'none';
  if (store.isRemote) {
    return html`<div class="card">
<h3>Where the bots are</h3>
<p class="help">This page talks to both bots on your server, through the address below.</p>
<div class="metrics">
<div class="metric"><span>Address</span><b>${s.remote.url}</b></div>
<div class="metric"><span>Token</span><b>${token}</b></div>
</div>
</div>`;
  }
  return html`<div class="card">
<h3>Where the bots are</h3>
<p class="help">The simulation bot runs as <code>${store.startCommand('paper') ?? GENERIC_START.paper}</code> (port 8798) and the live bot as <code>${store.startCommand('live') ?? GENERIC_START.live}</code> (port 8797). Both read the access token from <code>~/.quillmoor/api_token</code>.</p>
<div class="metrics">
<div class="metric"><span>Address</span><b>${s.host}</b></div>
<div class="metric"><span>Live port</span><b>${s.livePort}</b></div>
<div class="metric"><span>Simulation port</span><b>${s.simPort}</b></div>
<div class="metric"><span>Token</span><b>${token}</b></div>
</div>
<div class="row-buttons"><button type="button" class="btn" id="setup-connection">Change connection…</button></div>
</div>`;
}

function paintView() {
  const el = state.container;
  if (!el) return;
  paint(el, html`<div class="setup">
<p class="intro">The access key lets the bot trade your Kraken account. It can only check the balance and place orders, never withdraw, and you can cancel it on Kraken at any moment.</p>
${state.notice ? html`<div class="notice notice-green" id="setup-notice">${state.notice}</div>` : ''}
${keyCard()}
${INSTRUCTIONS}
${inShell() ? '' : connectionCard()}
</div>`);
  $('#setup-replace', el)?.addEventListener('click', () => {
    state.replacing = true;
    state.notice = null;
    paintView();
  });
  $('#setup-cancel', el)?.addEventListener('click', () => {
    state.replacing = false;
    paintView();
  });
  $('#setup-remove', el)?.addEventListener('click', remove);
  $('#setup-form', el)?.addEventListener('submit', (e) => {
    e.preventDefault();
    save();
  });
  $('#setup-connection', el)?.addEventListener('click', () => {
    store.stop();
    document.dispatchEvent(new CustomEvent('qm:showGate'));
  });
}

function say(text, kind) {
  const msg = $('#setup-msg', state.container);
  if (!msg) return;
  msg.textContent = text;
  msg.className = 'setup-msg' + (kind ? ' ' + kind : '');
}

async function save() {
  const keyField = $('#setup-key', state.container);
  const secretField = $('#setup-secret', state.container);
  const button = $('#setup-save', state.container);
  const key = keyField.value.trim();
  const secret = secretField.value.trim();
  if (key === '' || secret === '') {
    say('Both fields are needed.', 'neg');
    return;
  }
  if (!safeForKey(store.baseUrl())) {
    say(PLAIN_HTTP, 'neg');
    return;
  }
  button.disabled = true;
  say('Checking with Kraken…', 'muted');
  let reply;
  try {
    reply = await credRequest((api) => (safeForKey(api.baseUrl) ? api.saveCredentials(key, secret) : Promise.reject(new Error(PLAIN_HTTP))));
  } catch (e) {
    say(messageOf(e, REJECTED), 'neg');
    button.disabled = false;
    return;
  }
  keyField.value = '';
  secretField.value = '';
  state.status = reply;
  state.replacing = false;
  const balance = money(typeof reply?.usd_balance === 'number' ? reply.usd_balance : 0);
  let next;
  if (store.isRemote) next = 'The live bot on your server uses it the next time it starts.';
  else if (inShell()) next = 'Starting the live bot now — it will wait for a budget before it trades.';
  else next = 'The live bot uses it the next time it starts.';
  const text = `Key saved. Kraken reports ${balance} USD available. ${next}`;
  state.notice = text;
  paintView();
  document.dispatchEvent(new CustomEvent('qm:credentialsSaved'));
}

async function remove() {
  const ok = await confirmModal(
    'Remove the Kraken key?',
    'The live bot cannot trade until a key is saved again. Nothing changes on Kraken itself: revoke the key there too to be rid of it for good.',
    'Remove',
    true,
  );
  if (!ok) return;
  try {
    state.status = await credRequest((api) => api.clearCredentials());
  } catch (e) {
    store.setActionError(e);
    return;
  }
  state.replacing = false;
  state.notice = null;
  paintView();
}
