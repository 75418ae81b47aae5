// The engine client: one engine's HTTP interface with the bearer token, and the one short
// English message for every way a request can fail (`ApiError`).

export class ApiError extends Error {
  // status: the HTTP status of a refusal; 0 when no answer arrived.
  constructor(status, detail) {
    super(detail);
    this.name = 'ApiError';
    this.status = status;
    this.detail = detail;
  }
}

const DEFAULT_TIMEOUT = 12000;
const LONG = 60000;

function detailOf(text) {
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    return text === '' ? null : text.slice(0, 200);
  }
  const err = body !== null && typeof body === 'object' ? body.error : undefined;
  if (typeof err === 'string') return err;
  return JSON.stringify(err === undefined || err === null ? body : err);
}

export class Api {
  constructor(baseUrl, token = '') {
    this.baseUrl = baseUrl;
    this.token = token;
  }

  // Sends one request; answers the parsed JSON body (null for 204 or an empty body) or
  // throws ApiError. The timer runs until the body has been read, so a body that stalls
  // fails as a time-out instead of leaving the caller waiting for ever.
  async request(path, { method = 'GET', body, timeout = DEFAULT_TIMEOUT } = {}) {
    const ctl = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      ctl.abort();
    }, timeout);
    const init = { method, headers: { Authorization: 'Bearer ' + (this.token ?? '') }, signal: ctl.signal };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    try {
      let res;
      try {
        res = await fetch(this.baseUrl + path, init);
      } catch {
        throw new ApiError(0, timedOut ? 'Request timed out' : 'Cannot reach bot');
      }
      let text;
      let readError = false;
      try {
        text = await res.text();
      } catch {
        readError = true;
      }
      if (res.status < 200 || res.status > 299) {
        let detail = res.statusText || 'Request failed';
        if (!readError) detail = detailOf(text) ?? detail;
        if (res.status === 401) detail = 'Wrong access token';
        throw new ApiError(res.status, detail);
      }
      if (readError) throw new ApiError(0, timedOut ? 'Request timed out' : 'Cannot reach bot');
      if (res.status === 204 || text === '') return null;
      return JSON.parse(text);
    } finally {
      clearTimeout(timer);
    }
  }

  status() { return this.request('/status'); }
  config() { return this.request('/config'); }
  presets() { return this.request('/presets'); }
  positions() { return this.request('/positions'); }
  trades(limit = 500) { return this.request(`/trades?limit=${limit}`); }
  equity(limit = 5000) { return this.request(`/equity?limit=${limit}`); }
  events(limit = 60) { return this.request(`/events?limit=${limit}`); }
  candles(pair, limit = 300) {
    return this.request(`/candles?pair=${encodeURIComponent(pair)}&limit=${limit}`);
  }
  logs(lines = 400) { return this.request(`/logs?lines=${lines}`, { timeout: 20000 }); }
  credentials() { return this.request('/credentials'); }
  patchConfig(fields) { return this.request('/config', { method: 'PATCH', body: fields, timeout: LONG }); }
  applyPreset(name, reset = false) {
    return this.request(`/presets/${encodeURIComponent(name)}/apply`, { method: 'POST', body: { reset }, timeout: LONG });
  }
  pause() { return this.request('/pause', { method: 'POST', body: {} }); }
  resume() { return this.request('/resume', { method: 'POST', body: {} }); }
  tickNow() { return this.request('/tick-now', { method: 'POST', body: {} }); }
  reset(patch = {}) { return this.request('/reset', { method: 'POST', body: { patch }, timeout: LONG }); }
  backtest(body) { return this.request('/backtest', { method: 'POST', body, timeout: 180000 }); }
  saveCredentials(key, secret) {
    return this.request('/credentials', { method: 'POST', body: { key, secret }, timeout: LONG });
  }
  clearCredentials() { return this.request('/credentials', { method: 'DELETE' }); }
  shutdown() { return this.request('/shutdown', { method: 'POST', body: {}, timeout: 8000 }); }
}
