// The guide's live numbers: break-even move, daily fee drag, fee level and candle size.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { liveNumbers } from '../../../webui/js/views/guide.js';

const TIERS = { tier1: { label: 'Tier 1  — under $2.5K / 30d' }, custom: { label: 'Custom' } };

test('the guide quotes the bot\'s own numbers, with plain defaults before the settings arrive', () => {
  const cases = [
    [null, null, ['0.80%', '16%', 'Tier 1', '4h', 'a few times a day']],
    [{ fee_tier: 'tier1', timeframe: '15m' }, { breakeven_move: 0.008, fee_tiers: TIERS }, ['0.80%', '16%', 'Tier 1  — under $2.5K / 30d', '15m', '96 times a day']],
    [{ fee_tier: 'tier1', timeframe: '1d' }, { breakeven_move: 0.017, fee_tiers: TIERS }, ['1.70%', '34%', 'Tier 1  — under $2.5K / 30d', '1d', 'once a day']],
    [{ fee_tier: 'vip', timeframe: '2h' }, { breakeven_move: 0.004, fee_tiers: TIERS }, ['0.40%', '8%', 'vip', '2h', 'a few times a day']],
  ];
  for (const [config, schema, want] of cases) {
    const n = liveNumbers(config, schema);
    assert.deepEqual([n.breakeven, n.drag, n.feeLevel, n.timeframe, n.decides], want);
  }
});
