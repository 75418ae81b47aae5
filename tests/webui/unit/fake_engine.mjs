// A scriptable stand-in for one engine's HTTP interface on 127.0.0.1, for the store's
// tests: each route answers from `routes`, which a test replaces; `hold(path)` keeps the
// answers of a route back, as read when the request arrived, until the test lets them go.
import http from 'node:http';

export async function fakeEngine(name = 'paper') {
  const state = { status: { ready: true, paused: false, start: 1000, equity: 1000 }, name };
  const routes = {
    '/status': () => [200, { ...state.status, bot: name }],
    '/config': () => [200, { config: { risk: 0.01 }, groups: [], glossary: {} }],
    '/positions': () => [200, { positions: [], orders: [], grid: {} }],
    '/trades': () => [200, { trades: [], count: 0, net_pnl: 0, wins: 0, losses: 0 }],
    '/equity': () => [200, { equity: [], now: null, start: 1000 }],
    '/events': () => [200, { events: [`2026-01-01 00:00 ${name}`] }],
    '/presets': () => [200, { trend_rider: { name: 'Trend rider' } }],
    '/pause': () => {
      state.status.paused = true;
      return [200, { ok: true }];
    },
    '/shutdown': () => [200, { ok: true, shutting_down: true }],
  };
  const held = new Map();
  const seen = [];
  const sockets = new Set();
  const server = http.createServer(async (req, res) => {
    const path = req.url.split('?')[0];
    seen.push(`${req.method} ${req.url}`);
    const route = routes[path];
    const answer = route ? route(req, res) : [404, { error: 'no route' }];
    if (held.has(path)) await held.get(path).promise;
    if (answer === 'drop') {
      req.socket.destroy();
      return;
    }
    if (!answer) return;
    const [status, body] = answer;
    res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(body));
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    state,
    routes,
    seen,
    port: server.address().port,
    hold(path) {
      let release;
      const promise = new Promise((r) => { release = r; });
      held.set(path, { promise });
      return () => {
        held.delete(path);
        release();
      };
    },
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}
