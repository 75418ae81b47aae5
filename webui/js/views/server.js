// The Run on a server view. Filled in by its own change; until then its section stays empty.

export function renderServer(el) {
  el.replaceChildren();
}

