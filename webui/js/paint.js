// The one way markup reaches the page: an element's content is replaced by, or gains,
// markup built by `html` (util.js), and any other value is refused, so outside text can
// never be read as markup.

import { Markup } from './util.js';

function checked(markup) {
  if (!(markup instanceof Markup)) throw new TypeError('paint takes markup built by html`…`, not a string');
  return markup.text;
}

// Replaces the content of `el` with `markup`.
export function paint(el, markup) {
  el.innerHTML = checked(markup);
}

// Adds `markup` at `where` ('afterbegin' or 'beforeend') inside `el`.
export function paintAt(el, where, markup) {
  el.insertAdjacentHTML(where, checked(markup));
}
