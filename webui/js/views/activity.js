// The Activity view. Filled in by its own change; until then its section stays empty.

export function renderActivity(el) {
  el.replaceChildren();
}

