'use strict';
// Pages that replace built-ins before any of their own scripts run: the
// library's evaluation, serialization and page-side engine keep answering
// right, while the user's own functions still see the page's globals.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const k = require(path.join(__dirname, '..', '..'));

// What each page replaces, as the first script of the document.
const HOSTILE = {
  json: `JSON.stringify = () => '"hijacked"'; JSON.parse = () => 'hijacked';`,
  arrays: `Array.prototype[Symbol.iterator] = function* () { yield 'hijacked'; };
    Array.prototype.map = () => ['hijacked'];`,
  objects: `Object.keys = () => []; Object.entries = () => [];
    Object.prototype.hasOwnProperty = () => false;`,
  promise: `window.Promise = function () { throw new Error('hijacked Promise'); };
    window.Promise.resolve = window.Promise.all = window.Promise.race = window.Promise;`,
  call: `Function.prototype.call = function () { return 'hijacked'; };`,
  map: `window.Map = function () { throw new Error('hijacked Map'); };`,
  querySelectorAll: `const none = () => document.createDocumentFragment().childNodes;
    Document.prototype.querySelectorAll = none; Element.prototype.querySelectorAll = none;
    DocumentFragment.prototype.querySelectorAll = none; document.querySelectorAll = none;`,
  getBoundingClientRect: `Element.prototype.getBoundingClientRect = () => new DOMRect(0, 0, 0, 0);`,
  filter: `Array.prototype.filter = () => [];`,
  push: `Array.prototype.push = () => 0;`,
  some: `Array.prototype.some = () => { throw new Error('hijacked some'); };`,
  'map alone': `Array.prototype.map = () => ['hijacked'];`,
  forEach: `Array.prototype.forEach = () => {};`,
  apply: `Function.prototype.apply = function () { return 'hijacked'; };`,
  bind: `Function.prototype.bind = function () { return () => 'hijacked'; };`,
  'the engine name': `window.__zq = {};`,
  'the engine name with a throwing getter': `try {
      Object.defineProperty(window, '__zq', { get() { throw new Error('hijacked __zq'); } });
    } catch (e) { window.refused = e.name; }`,
};

// The body after the hostile script: its handlers use nothing it replaced.
const BODY = `<button id="b" onclick="window.clicks = (window.clicks || 0) + 1">Go</button>
  <input id="t"><p id="p">hello</p><h2>Sub</h2><span>press me</span>
  <script>setTimeout(() => { const late = document.createElement('i'); late.id = 'late';
    late.textContent = 'late'; document.body.appendChild(late); }, 100);</script>`;

// [name, what it does on the page, its answer].
const CELLS = [
  ['evaluate of a value', (page) => page.evaluate(() => ({ n: 6 * 7, list: [1, 'two'], none: null })),
    { n: 42, list: [1, 'two'], none: null }],
  ['evaluate with an argument', (page) => page.evaluate((a) => ({ got: a, sum: a.n + a.list[1] }),
    { n: 40, list: [1, 2], nested: { s: 'x' } }),
  { got: { n: 40, list: [1, 2], nested: { s: 'x' } }, sum: 42 }],
  ['locator.click', async (page) => {
    await page.locator('#b').click();
    return page.evaluate(() => window.clicks);
  }, 1],
  ['fill', async (page) => {
    await page.locator('#t').fill('typed');
    return page.locator('#t').inputValue();
  }, 'typed'],
  ['textContent', (page) => page.locator('#p').textContent(), 'hello'],
  ['getByRole', async (page) => {
    const button = page.getByRole('button', { name: 'Go' });
    return [await button.count(), await button.textContent()];
  }, [1, 'Go']],
  ['role, level and text counts', async (page) => [await page.getByRole('button').count(),
    await page.getByRole('heading', { level: 2 }).count(), await page.getByText('press').count()], [1, 1, 1]],
  ['waitForSelector', async (page) => (await page.waitForSelector('#p', { timeout: 10000 })) !== null, true],
  ['waitFor', async (page) => {
    await page.locator('#late').waitFor({ timeout: 10000 });
    return page.locator('#late').textContent();
  }, 'late'],
];

for (const browser of testBrowsers()) {
  test(`${browser}: pages that replace built-ins`, async (t) => {
    const routes = {
      '/tojson': { body: '<script>Array.prototype.toJSON = function () { return "hijacked"; };</script><p>x</p>' },
    };
    for (const [name, script] of Object.entries(HOSTILE)) {
      routes[`/${encodeURIComponent(name)}`] = { body: `<!doctype html><html><head><script>${script}</script></head><body>${BODY}</body></html>` };
    }
    const server = await startServer({ routes });
    const b = await k[browser]().launch();
    t.after(async () => {
      await b.close();
      await server.close();
    });
    const context = b.newContext();

    for (const name of Object.keys(HOSTILE)) {
      await t.test(`a page that replaces ${name}`, async (row) => {
        const page = await context.newPage();
        row.after(() => page.close());
        const failed = [];
        for (const [cell, run, expected] of CELLS) {
          // A fresh document for each cell: what one cell does does not help the next.
          try {
            await page.goto(server.url(`/${encodeURIComponent(name)}`));
            const got = await run(page);
            try {
              assert.deepStrictEqual(got, expected);
            } catch {
              failed.push(`${cell}: got ${JSON.stringify(got)}`);
            }
          } catch (e) {
            failed.push(`${cell}: ${e.message}`);
          }
        }
        assert.deepStrictEqual(failed, []);
      });
    }

    await t.test("the user's function still sees the page's globals", async (st) => {
      const page = await context.newPage();
      st.after(() => page.close());
      await page.goto(server.url('/json'));
      assert.strictEqual(await page.evaluate(() => JSON.stringify({ a: 1 })), '"hijacked"');
      await page.goto(server.url('/objects'));
      assert.deepStrictEqual(await page.evaluate((o) => Object.keys(o), { a: 1 }), []);
    });

    await t.test('an array whose prototype has toJSON comes back as an array', async (st) => {
      const page = await context.newPage();
      st.after(() => page.close());
      await page.goto(server.url('/tojson'));
      assert.deepStrictEqual(await page.evaluate(() => [1, 2]), [1, 2]);
      assert.deepStrictEqual(await page.evaluate((a) => a, [1, [2]]), [1, [2]]);
    });
  });
}
