// Formatters and labels as one table (US English, UTC), the escaping helper, and the
// chart's geometry.
import { test } from 'node:test';
import assert from 'node:assert/strict';

process.env.TZ = 'UTC';
const u = await import('../../../webui/js/util.js');
const { chartGeometry, valueAt } = await import('../../../webui/js/chart.js');
u.setLocale('en-US');

test('formatters', () => {
  const t = 1741183620; // 2025-03-05 14:07 UTC
  const cases = [
    [u.money, [-1234.5], '-$1,234.50'],
    [u.money, [1234567.891], '$1,234,567.89'],
    [u.money, [null], '$0.00'],
    [u.money, [-0.001], '$0.00'],
    [u.money, [2.5, 0], '$3'],
    [u.signedMoney, [0], '+$0.00'],
    [u.signedMoney, [undefined], '+$0.00'],
    [u.signedMoney, [-12.345], '-$12.35'],
    [u.signedMoney, [-0.004], '+$0.00'],
    [u.pct, [0.035], '3.5%'],
    [u.pct, [12.3456], '1234.6%'],
    [u.pct, [null], '0.0%'],
    [u.signedPct, [0.1234], '+12.34%'],
    [u.signedPct, [-0.05], '-5.00%'],
    [u.signedPct, [-0.000001], '+0.00%'],
    [u.signedPct, [undefined], '+0.00%'],
    [u.cls, [3], 'pos'],
    [u.cls, [-1], 'neg'],
    [u.cls, [0], 'muted'],
    [u.cls, [null], 'muted'],
    [u.price, [80693.8], '80,693.8'],
    [u.price, [-1500], '-1,500.0'],
    [u.price, [12.3456], '12.35'],
    [u.price, [1.23456], '1.235'],
    [u.price, [0.123456], '0.12346'],
    [u.price, [NaN], '—'],
    [u.price, [null], '—'],
    [u.qty, [0.5], '0.500000'],
    [u.qty, [12345.678], '12345.68'],
    [u.qty, [1.5], '1.5000'],
    [u.qty, [Infinity], '—'],
    [u.ago, [59.5], '1m'],
    [u.ago, [59.4], '59s'],
    [u.ago, [3600], '1h 0m'],
    [u.ago, [86399], '23h 59m'],
    [u.ago, [90061], '1d 1h'],
    [u.ago, [-5], '0s'],
    [u.ago, [null], '—'],
    [u.until, [0], '—'],
    [u.until, [100, 200], 'now'],
    [u.until, [200, 200], 'now'],
    [u.until, [290, 200], 'in 1m'],
    [u.shortDate, [t], 'Mar 5, 2:07 PM'],
    [u.reasonLabel, ['Take Profit'], 'Take profit'],
    [u.reasonLabel, ['dca tp'], 'DCA target'],
    [u.reasonLabel, ['liquidated'], 'liquidated'],
    [u.reasonLabel, [''], '—'],
    [u.engineLabel, ['dip'], 'Dip buyer'],
    [u.engineLabel, ['rules'], 'My rules'],
    [u.engineLabel, ['momentum'], 'momentum'],
    [u.engineLabel, [null], '—'],
    [u.engineLabel, ['toString'], 'toString'],
  ];
  for (const [fn, args, want] of cases) assert.equal(fn(...args), want, `${fn.name}(${args.join(', ')})`);
  // The dash is U+2014, the minus of a negative amount is the ASCII hyphen-minus.
  assert.deepEqual([...u.price(null)].map((c) => c.codePointAt(0)), [0x2014]);
  assert.equal(u.money(-1).codePointAt(0), 0x2d);
});

test('escaping: the helper and the html template', () => {
  assert.equal(u.escapeHtml(`<a href="x" onclick='y'>&</a>`), '&lt;a href=&quot;x&quot; onclick=&#39;y&#39;&gt;&amp;&lt;/a&gt;');
  assert.equal(u.escapeHtml(null), '');
  const name = '<img src=x onerror=alert(1)>';
  const inner = u.html`<i>${name}</i>`;
  const outer = u.html`<p>${inner} ${[name, u.html`<b>${1}</b>`]}</p>`;
  assert.ok(outer instanceof u.Markup);
  assert.equal(outer.text, '<p><i>&lt;img src=x onerror=alert(1)&gt;</i> &lt;img src=x onerror=alert(1)&gt;<b>1</b></p>');
});

test('chart geometry: the zero line is always inside, a flat curve sits in the middle', () => {
  const flat = chartGeometry([{ t: 0, v: 0 }, { t: 10, v: 0 }], 0, 0);
  assert.deepEqual([flat.width, flat.height, flat.lo, flat.hi], [720, 230, -1.2, 1.2]);
  assert.equal(flat.y(0), 12 + 200 / 2);
  assert.deepEqual([flat.x(0), flat.x(10)], [8, 712]);

  const g = chartGeometry([{ t: 100, v: 5 }, { t: 200, v: 15 }], 116, 130);
  assert.deepEqual([g.iw, g.ih], [100, 100]);
  assert.ok(Math.abs(g.lo - -1.5) < 1e-12 && Math.abs(g.hi - 16.5) < 1e-12);
  assert.equal(g.endColor, '#38D680');
  assert.equal(chartGeometry([{ t: 1, v: 0 }, { t: 2, v: -3 }], 50, 20).endColor, '#F26161');
  assert.equal(chartGeometry([{ t: 1, v: 0 }], 5, 5), null);
  assert.equal(chartGeometry([{ t: 1, v: 0 }, { t: 1, v: 0 }], 5, 5).iw, 10, 'inner size at least 10');

  const pts = [{ t: 0, v: 0 }, { t: 10, v: 10 }, { t: 10, v: 4 }, { t: 20, v: 0 }];
  assert.deepEqual([valueAt(pts, -5), valueAt(pts, 5), valueAt(pts, 10), valueAt(pts, 15), valueAt(pts, 30)], [0, 5, 10, 2, 0]);
});
