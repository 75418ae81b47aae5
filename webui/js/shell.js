// The desktop bridge: the desktop program's commands and its update-progress event, and
// configuring the store from what the program knows. In a plain browser every part is inert.

const NOT_DESKTOP = 'not running in the desktop app';

function bridge() {
  return globalThis.quillmoorDesktop ?? null;
}

export function inShell() {
  return !!bridge();
}

// A desktop command fails with its error text as a plain value; an Error carries a message.
export function errorText(e) {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : String(e);
}

function invoke(command, args = {}) {
  const b = bridge();
  if (!b || typeof b.invoke !== 'function') return Promise.reject(new Error(NOT_DESKTOP));
  try {
    return Promise.resolve(b.invoke(command, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

async function orNull(command, args) {
  try {
    return (await invoke(command, args)) ?? null;
  } catch {
    return null;
  }
}

export const endpoints = () => orNull('get_endpoints');
export const startEngine = (mode) => invoke('start_engine', { mode });
export const stopEngine = (mode) => invoke('stop_engine', { mode }).then(() => null);
export const checkUpdate = () => orNull('check_update');
export const installUpdate = () => invoke('install_update');
export const serverKey = () => invoke('server_key');
export const serverLog = () => invoke('server_log');
export const serverInfo = () => invoke('server_info');
export const serverPending = () => invoke('server_pending');
export const serverInstall = (host, bring) => invoke('server_install', { host, bring });
export const serverControl = (mode, action) => invoke('server_control', { mode, action });
export const serverDisconnect = (moveBack) => invoke('server_disconnect', { moveBack });
export const legalStatus = () => invoke('legal_status');
export const recordLegalAcceptance = () => invoke('record_legal_acceptance');

// Answers a function that stops listening; never fails.
export async function onUpdateProgress(handler) {
  const nothing = () => {};
  const b = bridge();
  if (!b || typeof b.listen !== 'function') return nothing;
  try {
    const unlisten = await b.listen('update://progress', (e) => {
      handler(e !== null && typeof e === 'object' && 'payload' in e ? e.payload : e);
    });
    return typeof unlisten === 'function' ? unlisten : nothing;
  } catch {
    return nothing;
  }
}

const portOf = (endpoint) => {
  const p = endpoint?.port;
  return Number.isInteger(p) && p > 0 && p < 65536 ? p : null;
};

// Takes the desktop program's endpoints into the store's settings; answers whether that
// gave usable endpoints. With requireSimPort, a simulation engine without a port yet
// answers false and changes nothing.
export async function autoConfigure(store, requireSimPort = false) {
  const info = await endpoints();
  if (info && typeof info === 'object') store.noteEngines(info);
  if (!info || typeof info !== 'object' || typeof info.token !== 'string' || info.token === '') return false;
  const server = info.server;
  if (server && typeof server === 'object' && typeof server.url === 'string' && server.url !== '') {
    store.saveSettings({ remote: { url: server.url, token: typeof server.token === 'string' ? server.token : '' } });
    return true;
  }
  if (store.settings.remote) store.saveSettings({ remote: null });
  const sim = portOf(info.sim);
  const live = portOf(info.live);
  if (requireSimPort && sim === null) return false;
  const patch = { host: '127.0.0.1', token: info.token };
  if (sim !== null) patch.simPort = sim;
  if (live !== null) patch.livePort = live;
  store.saveSettings(patch);
  return true;
}
