// The Overview view. Filled in by its own change; until then its section stays empty.

export function renderDashboard(el) {
  el.replaceChildren();
}

