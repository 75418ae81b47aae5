// Glossary chips and definitions from the settings description's glossary. The set of open
// terms lives here, outside the views' markup, so an open definition survives repaints.

import { store } from './state.js';
import { html, Markup } from './util.js';

const open = new Set();
let onToggle = null;

function glossary() {
  const g = store.schema?.glossary;
  return g !== null && typeof g === 'object' ? g : {};
}

const known = (terms) => {
  const g = glossary();
  return (Array.isArray(terms) ? terms : []).filter((k) => Object.prototype.hasOwnProperty.call(g, k));
};

export function termChips(terms) {
  const keys = known(terms);
  if (keys.length === 0) return new Markup('');
  const g = glossary();
  const chips = keys.map(
    (k) => html`<button type="button" class="chip${open.has(k) ? ' on' : ''}" data-term="${k}">${g[k].title} ?</button>`,
  );
  return html`<span class="chips">${chips}</span>`;
}

export function termBodies(terms) {
  const g = glossary();
  return html`${known(terms)
    .filter((k) => open.has(k))
    .map((k) => html`<div class="term-body"><b>${g[k].title}</b> ${g[k].text}</div>`)}`;
}

export function termCard(key) {
  const t = glossary()[key];
  if (!t) return new Markup('');
  return html`<div class="term-body"><b>${t.title}</b> ${t.text}</div>`;
}

export function setToggleHandler(fn) {
  onToggle = fn;
}

if (typeof document !== 'undefined') {
  document.addEventListener('click', (e) => {
    const chip = e.target instanceof Element ? e.target.closest('[data-term]') : null;
    if (!chip) return;
    e.preventDefault();
    const key = chip.getAttribute('data-term');
    if (open.has(key)) open.delete(key);
    else open.add(key);
    if (onToggle) onToggle();
  });
}
