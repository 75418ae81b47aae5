// The Technical log view. Filled in by its own change; until then its section stays empty.

export function renderLogs(el) {
  el.replaceChildren();
}

// Ends the log's own poll when the user leaves the view.
export function stopLogs() {}
