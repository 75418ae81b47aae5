// Real quillmoor-engine processes for the page's tests: each on port 0 with its own
// temporary settings and data folders, no exchange reachable, always stopped by the test.
// Also a loopback proxy that serves two engines under "/paper" and "/live" of one address,
// as the user's server does.

import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import http from 'node:http';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
export const buildDir = process.env.QM_BUILD_DIR ? resolve(process.env.QM_BUILD_DIR) : join(root, 'build', 'release');
export const engineProgram = join(buildDir, 'bin', 'quillmoor-engine');

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts one engine; `home` may be shared so that two engines share one token. `kraken`
// points it at an exchange stand-in and lets it download prices; `krakenUrl` points it there
// without downloading unless `fetch`; `credentials` is a key file to save first; `extra` adds
// arguments before the mode's own, `args` after them; `env` adds variables (an exchange
// address and key) after the defaults; `dataName` names the data folder.
export async function startEngine({ mode = 'paper', home, kraken, krakenUrl, fetch = false, credentials, extra = [],
  env: envExtra = {}, args: more = [], dataName = 'data' } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'qm-webui-'));
  const settings = home ?? join(dir, 'home');
  const data = join(dir, dataName);
  const args = ['--mode', mode, '--port', '0', '--data-dir', data, '--log-file', join(data, `quillmoor_${mode}.log`),
    ...(kraken || fetch ? [] : ['--no-fetch']), '--stay-up', ...extra];
  if (mode === 'live') args.push('--confirm-live');
  args.push(...more);
  if (credentials) {
    mkdirSync(settings, { recursive: true, mode: 0o700 });
    writeFileSync(join(settings, 'credentials.json'), JSON.stringify(credentials), { mode: 0o600 });
  }
  const env = { ...process.env, QUILLMOOR_HOME: settings, HOME: join(dir, 'user'),
    QUILLMOOR_KRAKEN_URL: kraken ?? krakenUrl ?? 'http://127.0.0.1:9' };
  for (const k of ['QUILLMOOR_API_TOKEN', 'KRAKEN_API_KEY', 'KRAKEN_API_SECRET']) delete env[k];
  Object.assign(env, envExtra);
  const child = spawn(engineProgram, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let output = '';
  child.stderr.on('data', (d) => { output += d; });
  let exited = false;
  child.on('exit', () => { exited = true; });
  const port = await runtimePort(join(data, `runtime_${mode}.json`), () => exited);
  if (!port) {
    child.kill('SIGKILL');
    throw new Error(`engine (${mode}) did not start:\n${output}`);
  }
  const token = readFileSync(join(settings, 'api_token'), 'utf8').trim();
  return {
    mode,
    port,
    data,
    token,
    home: settings,
    user: env.HOME,
    url: `http://127.0.0.1:${port}`,
    get running() { return !exited; },
    async stop() {
      if (!exited) {
        child.kill('SIGTERM');
        for (let i = 0; i < 200 && !exited; i++) await pause(25);
        if (!exited) child.kill('SIGKILL');
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The port an engine's runtime file names, once it is written whole; 0 when the engine ended
// (`ended()`) or 30 seconds passed first.
export async function runtimePort(runtime, ended) {
  for (let i = 0; i < 600 && !ended(); i++) {
    if (existsSync(runtime)) {
      try {
        const port = JSON.parse(readFileSync(runtime, 'utf8')).port;
        if (port) return port;
      } catch {
        // written but not complete yet
      }
    }
    await pause(50);
  }
  return 0;
}

// An HTTP server on 127.0.0.1 whose "/paper/…" and "/live/…" go to the two engines with
// that prefix removed.
export async function startServerProxy(paper, live) {
  const server = http.createServer((req, res) => {
    const m = /^\/(paper|live)(\/.*)?$/.exec(req.url);
    if (!m) {
      res.writeHead(404).end();
      return;
    }
    const target = m[1] === 'live' ? live : paper;
    const up = http.request(
      { host: '127.0.0.1', port: target.port, method: req.method, path: m[2] ?? '/', headers: req.headers },
      (r) => {
        res.writeHead(r.statusCode, r.statusMessage, r.headers);
        r.pipe(res);
      },
    );
    up.on('error', () => res.writeHead(502).end());
    req.pipe(up);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    stop: () => new Promise((r) => server.close(r)),
  };
}

// A port on 127.0.0.1 where nothing listens (taken from the system, then let go).
export async function unusedPort() {
  const s = http.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}
