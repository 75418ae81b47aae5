// The Kraken connection view. Filled in by its own change; until then its section stays empty.

export function renderSetup(el) {
  el.replaceChildren();
}

// Reads the exchange-key status for this view; failures are the caller's to ignore.
export async function refreshStatus() {}
