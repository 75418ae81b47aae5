// The engine client against a real HTTP server on 127.0.0.1: every way a request ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { Api, ApiError } from '../../../webui/js/api.js';

const routes = {
  '/401': (req, res) => res.writeHead(401, { 'Content-Type': 'application/json' }).end('{"error":"invalid or missing token"}'),
  '/500': (req, res) => res.writeHead(500, { 'Content-Type': 'text/plain' }).end('x'.repeat(150) + 'y'.repeat(150)),
  '/502': (req, res) => res.writeHead(502).end(),
  '/obj': (req, res) => res.writeHead(400).end('{"error":{"field":"risk","why":"too high"}}'),
  '/nullerr': (req, res) => res.writeHead(409).end('{"error":null,"x":1}'),
  '/text': (req, res) => res.writeHead(400).end('{"error":"bad config: risk must be at most 0.05"}'),
  '/204': (req, res) => res.writeHead(204).end(),
  '/empty': (req, res) => res.writeHead(200).end(),
  '/notjson': (req, res) => res.writeHead(200).end('<html>'),
  '/hang': () => {},
  '/stall': (req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.write('{"partial":');
  },
  '/echo': (req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => res.writeHead(200).end(JSON.stringify({
      method: req.method, url: req.url, auth: req.headers.authorization ?? null,
      type: req.headers['content-type'] ?? null, body,
    })));
  },
};

async function withServer(fn) {
  const sockets = new Set();
  const server = http.createServer((req, res) => (routes[req.url.split('?')[0]] ?? routes['/echo'])(req, res));
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  try {
    await fn(`http://127.0.0.1:${server.address().port}`);
  } finally {
    for (const s of sockets) s.destroy();
    await new Promise((r) => server.close(r));
  }
}

async function failure(promise) {
  try {
    await promise;
  } catch (e) {
    return e;
  }
  assert.fail('the request did not fail');
}

test('failures become one short message with the status', async () => {
  await withServer(async (base) => {
    const api = new Api(base, 'tok');
    const cases = [
      ['/401', 401, 'Wrong access token'],
      ['/500', 500, 'x'.repeat(150) + 'y'.repeat(50)],
      ['/502', 502, 'Bad Gateway'],
      ['/obj', 400, '{"field":"risk","why":"too high"}'],
      ['/nullerr', 409, '{"error":null,"x":1}'],
      ['/text', 400, 'bad config: risk must be at most 0.05'],
    ];
    for (const [path, status, detail] of cases) {
      const e = await failure(api.request(path));
      assert.ok(e instanceof ApiError, path);
      assert.deepEqual([e.status, e.detail, e.message], [status, detail, detail], path);
    }
  });
});

test('empty answers are null; a body that is not JSON fails without a status', async () => {
  await withServer(async (base) => {
    const api = new Api(base, '');
    assert.equal(await api.request('/204'), null);
    assert.equal(await api.request('/empty'), null);
    const e = await failure(api.request('/notjson'));
    assert.ok(e instanceof SyntaxError);
  });
});

test('operations send their method, path, token and JSON body', async () => {
  await withServer(async (base) => {
    const api = new Api(base, 's3cret');
    const cases = [
      [() => api.status(), 'GET', '/status', null, ''],
      [() => api.trades(), 'GET', '/trades?limit=500', null, ''],
      [() => api.events(), 'GET', '/events?limit=60', null, ''],
      [() => api.candles('BTC/USD'), 'GET', '/candles?pair=BTC%2FUSD&limit=300', null, ''],
      [() => api.patchConfig({ risk: 0.01 }), 'PATCH', '/config', 'application/json', '{"risk":0.01}'],
      [() => api.applyPreset('trend rider'), 'POST', '/presets/trend%20rider/apply', 'application/json', '{"reset":false}'],
      [() => api.reset(), 'POST', '/reset', 'application/json', '{"patch":{}}'],
      [() => api.clearCredentials(), 'DELETE', '/credentials', null, ''],
      [() => api.shutdown(), 'POST', '/shutdown', 'application/json', '{}'],
    ];
    for (const [call, method, url, type, body] of cases) {
      assert.deepEqual(await call(), { method, url, auth: 'Bearer s3cret', type, body }, url);
    }
    assert.equal((await new Api(base, '').status()).auth, 'Bearer');
  });
});

test('nothing listening, no answer, and a body that stalls', async () => {
  const closed = http.createServer();
  await new Promise((r) => closed.listen(0, '127.0.0.1', r));
  const port = closed.address().port;
  await new Promise((r) => closed.close(r));
  const down = await failure(new Api(`http://127.0.0.1:${port}`).status());
  assert.deepEqual([down.status, down.message], [0, 'Cannot reach bot']);

  await withServer(async (base) => {
    const api = new Api(base, 't');
    const hang = await failure(api.request('/hang', { timeout: 80 }));
    assert.deepEqual([hang.status, hang.message], [0, 'Request timed out']);
    // The head arrives but the body never ends: the limit still holds.
    const stall = await failure(api.request('/stall', { timeout: 80 }));
    assert.deepEqual([stall.status, stall.message], [0, 'Request timed out']);
  });
});
