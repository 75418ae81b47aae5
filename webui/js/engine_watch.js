// In the desktop window, after a failed poll of the selected bot: asks the desktop program
// whether that bot's engine still runs, so that an engine that ended on its own offers
// Start (with its log's place) and one that is still starting is not called offline.

import { inShell, endpoints } from './shell.js';

// Watches the store's polls; `bridge` stands in for the desktop program in tests.
export function watchEngines(store, bridge = { inShell, endpoints }) {
  let handled = store.pollFailures;
  let asking = false;
  store.subscribe(async () => {
    if (asking || store.pollFailures === handled) return;
    handled = store.pollFailures;
    // While an action runs (a Stop among them) its own outcome decides.
    if (!bridge.inShell() || store.isRemote || store.connected || store.stoppedByUser || store.crashed || store.busy) return;
    const mode = store.mode;
    asking = true;
    let info;
    try {
      info = await bridge.endpoints();
    } finally {
      asking = false;
    }
    if (!info || typeof info !== 'object') return;
    store.noteEngines(info);
    const engine = info[mode === 'live' ? 'live' : 'sim'];
    if (store.mode !== mode || store.connected || store.stoppedByUser || store.crashed || store.busy) return;
    if (engine?.running === false && engine?.stopped_unexpectedly === true) store.markCrashed(engine.log);
  });
}
