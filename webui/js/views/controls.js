// The Controls view. Filled in by its own change; until then its section stays empty.

export function renderControls(el) {
  el.replaceChildren();
}

// Drops the settings being edited (on a bot switch).
export function resetControlsDraft() {}
