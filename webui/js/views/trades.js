// The Past trades view. Filled in by its own change; until then its section stays empty.

export function renderTrades(el) {
  el.replaceChildren();
}

