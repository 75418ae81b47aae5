// The key view's request rule (the other engine only after no answer at all) and which
// addresses a key may be sent to.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ApiError } from '../../../webui/js/api.js';
import { credRequest, safeForKey } from '../../../webui/js/views/setup.js';

// An engine that answers `result`, or throws it when it is an ApiError; counts its calls.
function engine(result) {
  const e = { calls: 0 };
  e.run = async () => {
    e.calls += 1;
    if (result instanceof ApiError) throw result;
    return result;
  };
  return e;
}

test('a key request tries the other engine only when the first did not answer', async () => {
  const silent = () => new ApiError(0, 'Cannot reach bot');
  const cases = [
    // first, second, expected answer or error text, whether the second was asked
    [{ ok: 1 }, { ok: 2 }, { ok: 1 }, false],
    [new ApiError(400, 'Kraken rejected the key: bad'), { ok: 2 }, 'Kraken rejected the key: bad', false],
    [new ApiError(401, 'Wrong access token'), { ok: 2 }, 'Wrong access token', false],
    [silent(), { ok: 2 }, { ok: 2 }, true],
    [silent(), new ApiError(400, 'refused by the second'), 'refused by the second', true],
    [new ApiError(0, 'Request timed out'), silent(), 'Request timed out', true],
  ];
  for (const [a, b, want, asked] of cases) {
    const first = engine(a);
    const second = engine(b);
    let got;
    try {
      got = await credRequest((api) => api.run(), first, () => second);
    } catch (e) {
      got = e.message;
    }
    assert.deepEqual(got, want);
    assert.equal(second.calls, asked ? 1 : 0, JSON.stringify(want));
  }
});

test('a key travels only over https or to this computer', () => {
  const cases = [
    ['http://127.0.0.1:8798', true],
    ['http://localhost:8797', true],
    ['http://[::1]:8797', true],
    ['https://bots.example.org/paper', true],
    ['http://192.168.1.20:8798', false],
    ['http://bots.example.org/paper', false],
    ['http://127.0.0.1.example.org/live', false],
    ['not a url', false],
  ];
  for (const [url, ok] of cases) assert.equal(safeForKey(url), ok, url);
});
