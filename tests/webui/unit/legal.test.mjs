// The documents' Markdown subset as one table, and the four documents themselves: each
// renders, and none holds markup, a link or a placeholder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const { renderMarkdown, DOCS, MUST_ACCEPT } = await import('../../../webui/js/legal.js');

test('renderMarkdown', () => {
  const cases = [
    ['# Title\n### Small', '<h1>Title</h1>\n<h3>Small</h3>'],
    ['#no blank', '<p>#no blank</p>'],
    ['one\ntwo  \n\nthree', '<p>one two</p>\n<p>three</p>'],
    ['---\n***', '<hr>\n<hr>'],
    ['> careful **now**', '<blockquote>careful <strong>now</strong></blockquote>'],
    ['- a\n* b\n  more\n  - c', '<ul><li>a</li><li>b more</li><li>c</li></ul>'],
    ['1. a\n2. b\n- c', '<ol><li>a</li><li>b</li></ol>\n<ul><li>c</li></ul>'],
    ['text\n- item\nafter', '<p>text</p>\n<ul><li>item</li></ul>\n<p>after</p>'],
    // A clause and its unindented continuation are one indented paragraph.
    ['intro\n(b) the clause\ngoes on', '<p>intro</p>\n<p class="md-clause">(b) the clause goes on</p>'],
    // Every row is a plain cell row, the head included; the separator row is dropped.
    ['| A | B |\n|---|:--:|\n| 1 | **2** |\nafter',
      '<div class="md-table"><table><tr><td>A</td><td>B</td></tr><tr><td>1</td><td><strong>2</strong></td></tr></table></div>\n<p>after</p>'],
    ['**bold across\nlines** and *it* and `a*b*c`', '<p><strong>bold across lines</strong> and <em>it</em> and <code>a*b*c</code></p>'],
    ['2 * 3 * 4', '<p>2 * 3 * 4</p>'],
    ['see [our site](https://example.com/x) or [ref][1]', '<p>see our site or ref</p>'],
    ['<script>alert(1)</script>', '<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>'],
    ['[x](javascript:alert(1)) <img src=x onerror="y">', '<p>x) &lt;img src=x onerror=&quot;y&quot;&gt;</p>'],
    ['`<b>` & \'q\'', '<p><code>&lt;b&gt;</code> &amp; &#39;q&#39;</p>'],
    ['', ''],
  ];
  for (const [md, want] of cases) assert.equal(renderMarkdown(md).text, want, JSON.stringify(md));
});

test('the four documents render without markup, links or placeholders', () => {
  assert.deepEqual(DOCS.map((d) => d.file), ['EULA.md', 'RISK.md', 'REFUNDS.md', 'PRIVACY.md']);
  assert.deepEqual(MUST_ACCEPT, ['RISK.md', 'EULA.md']);
  for (const { file } of DOCS) {
    const text = readFileSync(new URL(`../../../webui/legal/${file}`, import.meta.url), 'utf8');
    assert.match(text, /^# /, file);
    assert.doesNotMatch(text, /<[a-z]|\]\(|TODO|XXX|lorem/i, file);
    assert.match(text, /Pellacor/, file);
    assert.doesNotMatch(renderMarkdown(text).text, /<a |href|<script/, file);
  }
});
