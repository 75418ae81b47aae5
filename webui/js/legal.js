// The legal documents carried with the page: loading and rendering them (a small Markdown
// subset, everything escaped first), the read-only viewer, and the screen that records the
// user's acceptance through the desktop program before anything can trade real money.

import { inShell, legalStatus as askLegalStatus, recordLegalAcceptance, errorText } from './shell.js';
import { escapeHtml, html, Markup } from './util.js';
import { paint } from './paint.js';

export const DOCS = [
  { file: 'EULA.md', title: 'Licence and Terms of Sale' },
  { file: 'RISK.md', title: 'Risk Disclosure' },
  { file: 'REFUNDS.md', title: 'Refund Policy' },
  { file: 'PRIVACY.md', title: 'Privacy Policy' },
];

export const MUST_ACCEPT = ['RISK.md', 'EULA.md'];

const titleOf = (file) => DOCS.find((d) => d.file === file)?.title ?? file;

// ---- Markdown subset ---------------------------------------------------------------------

// Inline marks on text that is already escaped: code, bold, italic; a link keeps its text
// only, since following it would leave the desktop window with no way back.
function inline(text) {
  return text
    .split(/(`[^`]+`)/)
    .map((part, i) => {
      if (i % 2 === 1) return `<code>${part.slice(1, -1)}</code>`;
      return part
        .replace(/\[([^\]]*)\](?:\([^)]*\)|\[[^\]]*\])/g, '$1')
        .replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>')
        .replace(/(^|[^*])\*([^*\s](?:[^*]*[^*\s])?)\*(?!\*)/g, '$1<em>$2</em>');
    })
    .join('');
}

const SEPARATOR_CELL = /^:?-{2,}:?$/;

export function renderMarkdown(text) {
  const out = [];
  let para = null; // { lines, clause }
  let list = null; // { tag, items }
  let item = null; // lines of the open list item
  let table = null; // rows of cells

  const closePara = () => {
    if (!para) return;
    out.push(`<p${para.clause ? ' class="md-clause"' : ''}>${inline(para.lines.join(' '))}</p>`);
    para = null;
  };
  const closeItem = () => {
    if (!item) return;
    list.items.push(`<li>${inline(item.join(' '))}</li>`);
    item = null;
  };
  const closeList = () => {
    closeItem();
    if (!list) return;
    out.push(`<${list.tag}>${list.items.join('')}</${list.tag}>`);
    list = null;
  };
  const closeTable = () => {
    if (!table) return;
    const rows = table.map((r) => `<tr>${r.map((c) => `<td>${inline(c)}</td>`).join('')}</tr>`).join('');
    out.push(`<div class="md-table"><table>${rows}</table></div>`);
    table = null;
  };
  const closeAll = () => {
    closePara();
    closeList();
    closeTable();
  };
  const listItem = (tag, body) => {
    closePara();
    if (list && list.tag !== tag) closeList();
    if (!list) list = { tag, items: [] };
    closeItem();
    item = [body.trim()];
  };

  for (const raw of escapeHtml(text).split(/\r?\n/)) {
    const line = raw.replace(/\s+$/, '');
    const trimmed = line.trim();
    let m;
    if (trimmed === '') {
      closeAll();
    } else if ((m = /^(#{1,6}) (.*)$/.exec(line))) {
      closeAll();
      const n = m[1].length;
      out.push(`<h${n}>${inline(m[2].trim())}</h${n}>`);
    } else if (/^(-{3,}|\*{3,})$/.test(trimmed)) {
      closeAll();
      out.push('<hr>');
    } else if ((m = /^&gt; (.*)$/.exec(line))) {
      closeAll();
      out.push(`<blockquote>${inline(m[1])}</blockquote>`);
    } else if (trimmed.startsWith('|')) {
      let body = trimmed.slice(1);
      if (body.endsWith('|')) body = body.slice(0, -1);
      const cells = body.split('|').map((c) => c.trim());
      if (cells.every((c) => SEPARATOR_CELL.test(c))) continue;
      closePara();
      closeList();
      if (!table) table = [];
      table.push(cells);
    } else {
      closeTable();
      if ((m = /^\s*[-*]\s+(.*)$/.exec(line))) {
        listItem('ul', m[1]);
      } else if ((m = /^\s*\d+\.\s+(.*)$/.exec(line))) {
        listItem('ol', m[1]);
      } else if (item && /^ {2,}/.test(line)) {
        item.push(trimmed);
      } else if (/^\s*\([a-z]\) /.test(line)) {
        closePara();
        closeList();
        para = { lines: [trimmed], clause: true };
      } else {
        closeList();
        if (!para) para = { lines: [], clause: false };
        para.lines.push(trimmed);
      }
    }
  }
  closeAll();
  return new Markup(out.join('\n'));
}

// ---- Loading ------------------------------------------------------------------------------

const cache = new Map();

export async function loadDoc(name) {
  if (cache.has(name)) return cache.get(name);
  let res;
  try {
    res = await fetch('legal/' + name);
  } catch {
    throw new Error('could not load ' + name);
  }
  if (!res.ok) throw new Error('could not load ' + name);
  const text = await res.text();
  cache.set(name, text);
  return text;
}

// Renders a document into `el`; answers whether it loaded. When a later call for the same
// element has started meanwhile, this one leaves the element to it and answers false.
export async function renderDocInto(el, name) {
  el.dataset.doc = name;
  let text = null;
  try {
    text = await loadDoc(name);
  } catch {
    // shown below
  }
  if (el.dataset.doc !== name) return false;
  if (text === null) {
    paint(el, html`<p class="legal-missing">${titleOf(name)} couldn't be opened on this computer. It can always be read on the website of Pellacor, the maker of Quillmoor.</p>`);
    return false;
  }
  paint(el, renderMarkdown(text));
  el.scrollTop = 0;
  return true;
}

// ---- Acceptance ---------------------------------------------------------------------------

export async function legalStatus() {
  if (!inShell()) return null;
  try {
    const s = await askLegalStatus();
    return s !== null && typeof s === 'object' ? s : null;
  } catch {
    return null;
  }
}

let pendingCheck = null;

// Whether the caller may go on with something that trades real money. Two callers at once
// share one screen and its answer.
export function ensureAccepted() {
  if (!inShell()) return Promise.resolve(true);
  if (pendingCheck) return pendingCheck;
  pendingCheck = (async () => {
    try {
      const status = await legalStatus();
      if (!status || status.accepted === true) return true;
      return await showAcceptance();
    } finally {
      pendingCheck = null;
    }
  })();
  return pendingCheck;
}

const layer = () => document.getElementById('legal-gate');
let closeLayer = null; // hides what the legal layer shows and drops its listeners

function showLayer(kind, markup, onClose) {
  if (closeLayer) closeLayer();
  const el = layer();
  paint(el, markup);
  el.dataset.kind = kind;
  el.hidden = false;
  closeLayer = () => {
    closeLayer = null;
    onClose?.();
    el.hidden = true;
    el.replaceChildren();
    delete el.dataset.kind;
  };
  return el;
}

const tabs = (files, active) =>
  files.map(
    (f) => html`<button type="button" class="legal-tab${f === active ? ' active' : ''}" data-doc="${f}">${titleOf(f)}<span class="legal-mark"></span></button>`,
  );

export function showAcceptance() {
  return new Promise((resolve) => {
    const opened = new Set();
    const el = showLayer(
      'accept',
      html`<div class="legal-box" role="dialog" aria-modal="true" aria-labelledby="legal-title">
  <h2 id="legal-title" class="legal-title">Before you trade with real money</h2>
  <p class="legal-lead">Please read the two documents below. Quillmoor can trade on your Kraken account only after you accept them. The simulation stays available either way.</p>
  <div class="legal-tabs" role="tablist">${tabs(MUST_ACCEPT, MUST_ACCEPT[0])}</div>
  <div class="legal-doc">Loading…</div>
  <div class="legal-foot">
    <label class="legal-check"><input type="checkbox" id="legal-agree"><span>I have read and accept the Licence and Terms of Sale and the Risk Disclosure. I am responsible for every order this software places on my Kraken account, and <strong class="legal-lose">I can lose all of the money in it</strong>.</span></label>
    <div class="legal-actions">
      <span id="legal-hint" class="legal-hint">Open both documents to continue.</span>
      <button type="button" id="legal-notnow" class="btn">Not now</button>
      <button type="button" id="legal-accept" class="btn btn-primary" disabled>Accept &amp; enable live trading</button>
    </div>
  </div>
</div>`,
    );
    const doc = el.querySelector('.legal-doc');
    const box = el.querySelector('#legal-agree');
    const accept = el.querySelector('#legal-accept');
    const hint = el.querySelector('#legal-hint');
    let recording = false;

    const update = () => {
      const both = MUST_ACCEPT.every((f) => opened.has(f));
      accept.disabled = recording || !(both && box.checked);
      hint.textContent = !both ? 'Open both documents to continue.' : !box.checked ? 'Tick the box to confirm.' : '';
    };
    const open = async (file) => {
      for (const t of el.querySelectorAll('.legal-tab')) t.classList.toggle('active', t.dataset.doc === file);
      doc.textContent = 'Loading…';
      if (await renderDocInto(doc, file)) {
        opened.add(file);
        el.querySelector(`.legal-tab[data-doc="${file}"] .legal-mark`).textContent = '✓';
      }
      if (el.dataset.kind === 'accept') update();
    };
    for (const t of el.querySelectorAll('.legal-tab')) t.addEventListener('click', () => open(t.dataset.doc));
    box.addEventListener('change', update);
    el.querySelector('#legal-notnow').addEventListener('click', () => {
      closeLayer?.();
      resolve(false);
    });
    accept.addEventListener('click', async () => {
      recording = true;
      update();
      try {
        await recordLegalAcceptance();
      } catch (e) {
        recording = false;
        update();
        hint.textContent = "That couldn't be saved: " + errorText(e);
        return;
      }
      closeLayer?.();
      resolve(true);
    });
    open(MUST_ACCEPT[0]);
  });
}

export function showDocs(initial = 'EULA.md') {
  if (layer().dataset.kind === 'accept') return;
  const onKey = (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      closeLayer?.();
    }
  };
  const el = showLayer(
    'docs',
    html`<div class="legal-box" role="dialog" aria-modal="true" aria-labelledby="legal-title">
  <h2 id="legal-title" class="legal-title">Legal</h2>
  <p class="legal-lead">The licence, risk disclosure, refund and privacy documents for this copy of Quillmoor — the same as published on Pellacor's website.</p>
  <div class="legal-tabs" role="tablist">${tabs(DOCS.map((d) => d.file), initial)}</div>
  <div class="legal-doc">Loading…</div>
  <div class="legal-foot legal-actions"><button type="button" id="legal-close" class="btn">Close</button></div>
</div>`,
    () => document.removeEventListener('keydown', onKey, true),
  );
  const doc = el.querySelector('.legal-doc');
  const open = (file) => {
    for (const t of el.querySelectorAll('.legal-tab')) t.classList.toggle('active', t.dataset.doc === file);
    doc.textContent = 'Loading…';
    renderDocInto(doc, file);
  };
  for (const t of el.querySelectorAll('.legal-tab')) t.addEventListener('click', () => open(t.dataset.doc));
  el.querySelector('#legal-close').addEventListener('click', () => closeLayer?.());
  document.addEventListener('keydown', onKey, true);
  open(initial);
}
