// The Backtest view. Filled in by its own change; until then its section stays empty.

export function renderSimulation(el) {
  el.replaceChildren();
}

