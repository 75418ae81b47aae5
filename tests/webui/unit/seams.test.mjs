// The page's seams, read from its sources: views reach each other only through the store's
// hub, the chrome imports no view, and markup reaches the page only through `paint`, which
// refuses anything but markup built by `html`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const js = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'webui', 'js');
const { paint, paintAt } = await import('../../../webui/js/paint.js');
const { html } = await import('../../../webui/js/util.js');

// Every module of the page as its path under webui/js ("views/controls.js"); the vendored
// code is not the page's own.
function modules(dir = js) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return e.name === 'vendor' ? [] : modules(path);
    return e.name.endsWith('.js') ? [relative(js, path)] : [];
  });
}

const source = (module) => readFileSync(join(js, module), 'utf8');

// The modules `module` imports, static or dynamic, as paths under webui/js.
function importsOf(module) {
  const found = [];
  for (const m of source(module).matchAll(/(?:\bfrom\s*|\bimport\s*\(\s*)['"]([^'"]+)['"]/g)) {
    found.push(relative(js, resolve(join(js, dirname(module)), m[1])));
  }
  return found;
}

// A view is a module directly in views/; a part of one lives in views/<view>/.
const viewOf = (module) => {
  const m = /^views\/([^/]+?)(?:\.js|\/.+)$/.exec(module);
  return m ? m[1] : null;
};

// The imports that cross between views, or into a view from around them, of the modules
// `graph` maps to what each imports. The page shell mounts the views; a view and its own
// parts use each other.
function crossings(graph) {
  const wrong = [];
  for (const [module, targets] of Object.entries(graph)) {
    for (const target of targets) {
      const other = viewOf(target);
      if (other === null || module === 'app.js' || other === viewOf(module)) continue;
      wrong.push(`${module} → ${target}`);
    }
  }
  return wrong;
}

test('no view imports another view, and nothing around the views imports one', () => {
  const all = modules();
  assert.ok(all.includes('views/controls.js') && all.includes('views/controls/quick.js') && all.includes('chrome.js'));
  assert.deepEqual(crossings(Object.fromEntries(all.map((m) => [m, importsOf(m)]))), []);
  // The reader sees a view's own parts, and the rule names each kind of crossing.
  assert.deepEqual(importsOf('views/controls.js').filter((t) => t.startsWith('views/')).sort(),
    ['views/controls/quick.js', 'views/controls/rules.js']);
  const bad = {
    'chrome.js': ['state.js', 'views/controls.js'],
    'views/controls.js': ['views/controls/quick.js', 'views/simulation.js'],
    'views/controls/quick.js': ['views/dashboard.js'],
    'app.js': ['views/controls.js'],
  };
  assert.deepEqual(crossings(bad), [
    'chrome.js → views/controls.js',
    'views/controls.js → views/simulation.js',
    'views/controls/quick.js → views/dashboard.js',
  ]);
});

test('markup reaches the page only through paint', () => {
  const direct = /\.(?:innerHTML|outerHTML)\s*(?:=(?!=)|\+=)|\binsertAdjacentHTML\s*\(|\bdocument\.write(?:ln)?\s*\(/;
  const wrong = modules().filter((m) => m !== 'paint.js' && direct.test(source(m)));
  assert.deepEqual(wrong, []);
  assert.match(source('paint.js'), direct);
});

test('paint takes markup built by html and refuses any other value', () => {
  const el = {
    innerHTML: '',
    added: [],
    insertAdjacentHTML(where, text) {
      this.added.push([where, text]);
    },
  };
  paint(el, html`<b>${'<i>x</i>'}</b>`);
  assert.equal(el.innerHTML, '<b>&lt;i&gt;x&lt;/i&gt;</b>');
  paintAt(el, 'beforeend', html`<p>${'a & b'}</p>`);
  assert.deepEqual(el.added, [['beforeend', '<p>a &amp; b</p>']]);
  for (const raw of ['<img src=x onerror=alert(1)>', new String('<b>x</b>'), { text: '<b>x</b>' }, null, undefined]) {
    assert.throws(() => paint(el, raw), TypeError);
    assert.throws(() => paintAt(el, 'afterbegin', raw), TypeError);
  }
  assert.equal(el.innerHTML, '<b>&lt;i&gt;x&lt;/i&gt;</b>');
  assert.equal(el.added.length, 1);
});
