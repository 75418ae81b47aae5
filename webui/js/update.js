// Updates of the desktop program: when to look for one, the banner that offers it, the
// confirmation and the progress bar of an install, and the version put off with "Later".
// Nothing installs without the user's say; in a browser the module does nothing.

import { inShell, checkUpdate, installUpdate, onUpdateProgress, errorText } from './shell.js';
import { store } from './state.js';
import { paint } from './paint.js';
import { $, html } from './util.js';
import { confirmModal } from './modal.js';

export const DISMISSED_KEY = 'quillmoor.update.dismissed';
const FIRST_CHECK_MS = 30 * 1000;
const CHECK_EVERY_MS = 6 * 3600 * 1000;

let offered = null; // the UpdateInfo of the last check
let installing = false;

function dismissed() {
  try {
    return localStorage.getItem(DISMISSED_KEY) ?? '';
  } catch {
    return '';
  }
}

function setDismissed(version) {
  try {
    if (version === '') localStorage.removeItem(DISMISSED_KEY);
    else localStorage.setItem(DISMISSED_KEY, version);
  } catch {
    // storage refused: the banner simply comes back on the next load
  }
}

const text = (v) => (typeof v === 'string' ? v : null);

// The desktop program's answer, checked where it enters the page.
function asUpdate(info) {
  if (info === null || typeof info !== 'object' || !text(info.version)) return null;
  return { version: info.version, current_version: text(info.current_version) ?? '', notes: text(info.notes), date: text(info.date) };
}

function paintBanner() {
  const el = $('#update-banner');
  if (!offered || offered.version === dismissed()) {
    el.hidden = true;
    el.replaceChildren();
    return;
  }
  if (installing) {
    paint(el, html`<span class="update-line"><span id="update-text">Downloading version ${offered.version}…</span><span class="update-bar"><span class="update-fill"></span></span></span>`);
  } else {
    const notes = offered.notes ? html`<button type="button" class="btn" data-update="notes">What's new</button>` : '';
    paint(el, html`<span class="update-line"><strong class="update-title">Version ${offered.version} is available.</strong> You're on ${offered.current_version}.</span>
<span class="update-actions">${notes}<button type="button" class="btn btn-primary" data-update="install">Update &amp; restart</button><button type="button" class="btn" data-update="later">Later</button></span>`);
  }
  el.hidden = false;
}

// One "update://progress" payload: a whole percent, which the desktop program does not cap,
// or null when the download's size is unknown.
export function showProgress(percent) {
  const fill = $('#update-banner .update-fill');
  if (!fill) return;
  if (percent === null) fill.style.width = '100%';
  else if (typeof percent === 'number' && Number.isFinite(percent)) fill.style.width = `${Math.min(100, Math.max(0, percent))}%`;
  if (percent === 100) $('#update-text').textContent = 'Installing — the app will restart on its own…';
}

async function check() {
  if (installing) return null;
  const next = asUpdate(await checkUpdate());
  if (installing) return null;
  const changed = (next?.version ?? null) !== (offered?.version ?? null);
  offered = next;
  if (changed) paintBanner();
  return offered;
}

export async function checkNow() {
  const u = await check();
  if (u) {
    setDismissed('');
    paintBanner();
  }
  return u;
}

function installBody(version) {
  if (store.isRemote) {
    return html`<p>The app will restart. <strong>Your bots on the server keep running</strong>, since this updates the app on this computer only.</p>
<p>Afterwards, open the Run on a server tab and update the server's program too.</p>`;
  }
  const open = store.mode === 'live' ? store.positions.length : 0;
  const trades = open > 0
    ? html`<p><strong>You have ${open} open trade${open > 1 ? 's' : ''}.</strong> Those coins stay in your Kraken account, and protective or profit-taking orders already on the exchange stay there and can still fill, but nothing is watched or adjusted for that minute.</p>`
    : '';
  return html`<p>Both bots will stop, the app will restart with version ${version}, and the bots start again on their own. It takes about a minute.</p>${trades}`;
}

async function install() {
  const u = offered;
  if (!u || installing) return;
  if (!(await confirmModal(`Update to version ${u.version}?`, installBody(u.version), 'Update & restart'))) return;
  installing = true;
  paintBanner();
  try {
    await installUpdate();
  } catch (e) {
    installing = false;
    paintBanner();
    const reason = errorText(e).replace(/\.+$/, '');
    store.setActionError(`The update couldn't be installed: ${reason}. Your bots were not changed.`);
  }
}

function onClick(e) {
  const b = e.target.closest('[data-update]');
  if (!b || !offered) return;
  if (b.dataset.update === 'later') {
    setDismissed(offered.version);
    paintBanner();
  } else if (b.dataset.update === 'notes') {
    confirmModal(`What's new in ${offered.version}`, html`<div class="update-notes">${offered.notes}</div>`, 'Close');
  } else if (b.dataset.update === 'install') {
    install();
  }
}

export function initUpdates() {
  if (!inShell()) return;
  $('#update-banner').addEventListener('click', onClick);
  onUpdateProgress(showProgress);
  setTimeout(check, FIRST_CHECK_MS);
  setInterval(check, CHECK_EVERY_MS); // counted from load: 6 h, 12 h, …
}
