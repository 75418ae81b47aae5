// The How it works view. Filled in by its own change; until then its section stays empty.

export function renderGuide(el) {
  el.replaceChildren();
}

