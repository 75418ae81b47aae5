// The Positions view. Filled in by its own change; until then its section stays empty.

export function renderPositions(el) {
  el.replaceChildren();
}

