'use strict';
// The page-side value format and utility calls, run in the browsers through the
// same wrapper texts that the core sends.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { installScript, engineBrowsers, openEnginePage } = require('./support/engine_page');

const TABLE = JSON.parse(fs.readFileSync(
  path.join(__dirname, '..', '..', 'core', 'engine', 'test', 'value_table.json'), 'utf8')).cases;

for (const browser of engineBrowsers()) {
  test(`page-side values in ${browser}`, async (t) => {
    const page = await openEnginePage(browser);
    t.after(() => page.close());
    await page.setContent('<p>values</p>');

    await t.test('the engine writes each value of the shared table exactly', async () => {
      for (const c of TABLE) {
        assert.strictEqual(await page.utility(false, true, c.js), c.wire, c.name);
      }
    });

    await t.test('the core writer texts read back to the same values', async () => {
      for (const c of TABLE) {
        const back = await page.utility(true, true, '(v) => v', [JSON.parse(c.cpp)]);
        assert.strictEqual(back, c.back ?? c.wire, c.name);
      }
    });

    await t.test('arguments are rebuilt as page values', async () => {
      const cases = [
        [{ a: [{ ref: 1 }], id: 1 }, '(v) => v[0] === v'],
        [{ o: [{ k: '__proto__', v: { o: [{ k: 'polluted', v: true }], id: 2 } }], id: 1 },
          "(v) => Object.getPrototypeOf(v) === Object.prototype && !('polluted' in {}) && !Object.keys(v).length"],
        [{ ta: { b: 'AQACAA==', k: 'i16' } }, "(v) => v instanceof Int16Array && v.join() === '1,2'"],
        [{ ab: { b: 'AQI=' } }, "(v) => v instanceof ArrayBuffer && v.byteLength === 2"],
        [{ v: 'bogus' }, '(v) => v === undefined'],
        [{ v: '-0' }, '(v) => Object.is(v, -0)'],
        [{ d: '2001-02-03T04:05:06.000Z' }, '(v) => v instanceof Date && v.getTime() === 981173106000'],
        [{ u: 'http://a.test/x' }, "(v) => v instanceof URL && v.pathname === '/x'"],
        [{ bi: '-9007199254740993' }, "(v) => v === -9007199254740993n"],
        [{ r: { p: 'a.c', f: 'i' } }, "(v) => v instanceof RegExp && v.test('ABC')"],
        [{ e: { m: 'm', n: 'RangeError', s: 'RangeError: m\n  at x' } },
          "(v) => v instanceof Error && v.name === 'RangeError' && v.message === 'm' && v.stack === 'RangeError: m\\n  at x'"],
        [{ o: [{ k: 'x', v: { a: [1], id: 2 } }, { k: 'y', v: { ref: 2 } }], id: 1 }, '(v) => v.x === v.y'],
      ];
      for (const [value, check] of cases) {
        assert.strictEqual(await page.utility(true, true, check, [value]), 'true', check);
      }
    });

    await t.test('isFn decides whether the expression is called', async () => {
      const args = [2, 3];
      assert.strictEqual(await page.utility(true, true, '(a, b) => a * b', args), '6');
      assert.strictEqual(await page.utility(null, true, '(a, b) => a * b', args), '6');
      assert.strictEqual(await page.utility(null, true, '7'), '7');
      // A function that is not called has no serialized form: the wrapper answers null.
      assert.strictEqual(await page.utility(false, true, '(a, b) => a * b', args), null);
      await assert.rejects(page.utility(true, true, '7'), /not a function/);
      // The expression runs in the global scope.
      assert.strictEqual(await page.utility(false, true, 'typeof document.body'), '"object"');
    });

    await t.test('promises settle before the value is written', async () => {
      assert.strictEqual(await page.utility(null, true, 'async () => ({ n: 5 })'), '{"o":[{"k":"n","v":5}],"id":1}');
      assert.strictEqual(await page.utility(false, true, 'Promise.resolve(-0)'), '{"v":"-0"}');
      await assert.rejects(page.utility(null, true, "async () => { throw new Error('late'); }"), /late/);
    });

    await t.test('a value that cannot be written gives null', async () => {
      assert.strictEqual(await page.utility(false, true, 'new (class { toJSON() { throw new Error(1); } })()'), null);
    });

    await t.test('a value nested too deeply throws the nesting text, at once or when its promise settles', async () => {
      const nested = (levels) => `(() => { let v = 1; for (let i = 0; i < ${levels}; i++) v = [v]; return v; })()`;
      for (const expression of [nested(1001), nested(100000), `Promise.resolve(${nested(1001)})`]) {
        await assert.rejects(page.utility(false, true, expression),
          /Value nested deeper than 1000 levels cannot be represented as JSON/);
      }
      const atLimit = await page.utility(false, true, nested(1000));
      assert.strictEqual(atLimit.split('"a":').length - 1, 1000);
    });

    await t.test('without retVal the value itself comes back', async () => {
      assert.strictEqual(await page.utility(null, false, '() => 41 + 1'), 42);
      assert.deepStrictEqual(await page.utility(null, false, "async () => ({ k: 'v' })"), { k: 'v' });
    });

    await t.test('handles travel beside the values', async () => {
      const args = [{ h: 1 }, { a: [{ h: 0 }], id: 1 }];
      const result = await page.utilityWithHandles(true, true, '(p, list) => p.textContent + list[0].localName', args,
        ['document.body', "document.querySelector('p')"]);
      assert.strictEqual(result, '"valuesbody"');
    });

    await t.test('the utility script is made once per document', async () => {
      await page.utility(true, true, '() => 1');
      await page.evaluate('window.__firstUs = window.__zq.__us');
      await page.utility(true, true, '() => 2');
      assert.strictEqual(await page.evaluate('window.__firstUs === window.__zq.__us'), true);
    });

    await t.test('running the engine or its start-up wrapper again keeps the engine', async () => {
      await page.evaluate('window.__firstZq = window.__zq');
      await page.evaluate(page.engine);
      await page.evaluate(installScript(page.engine));
      assert.strictEqual(await page.evaluate('window.__firstZq === window.__zq'), true);
      // Where there is none yet (a window of its own that the text sees, as the
      // page cannot remove the engine it has), the engine text alone defines
      // it, for good.
      assert.deepStrictEqual(await page.evaluate(`(() => {
        const own = {};
        (function (window) { ${page.engine}; })(own);
        const descriptor = Object.getOwnPropertyDescriptor(own, '__zq');
        return [typeof own.__zq.selOne, descriptor.writable, descriptor.configurable];
      })()`), ['function', false, false]);
      assert.strictEqual(await page.evaluate('delete window.__zq; window.__zq = {}; window.__firstZq === window.__zq'),
        true);
    });

    await t.test('an engine that starts after the page replaced built-ins it keeps names them instead of answering', async () => {
      // The page cannot remove the engine it has: the late one starts in a
      // window of its own that its text sees instead.
      const late = `window.__late = {}; (function (window) { ${page.engine}; })(window.__late)`;
      await page.evaluate('window.__own = [JSON.stringify, Object.keys]; JSON.stringify = () => \'"hijacked"\'; '
        + 'Object.keys = () => []');
      await page.evaluate(late);
      const named = /^.*the page replaced JSON\.stringify, Object\.keys before the library's page script started/;
      const utility = 'window.__late.__zq.utilityCall(true, true, "() => 6 * 7", 0, "[]", [])';
      await assert.rejects(page.evaluate(utility), named);
      await assert.rejects(page.evaluate('window.__late.__zq.selCount([{engine: "css", body: "p"}])'), named);
      await assert.rejects(page.evaluate('window.__late.__zq.json({ a: 1 })'), named);
      // Started again once the page put them back, it answers.
      await page.evaluate('[JSON.stringify, Object.keys] = window.__own');
      await page.evaluate(late);
      assert.strictEqual(await page.evaluate(utility), '42');
    });

    await t.test('through the core: each page-written value reads and writes as the table says', async () => {
      for (const c of TABLE) {
        assert.deepStrictEqual(await page.coreUtility(false, true, c.js), { value: c.cpp }, c.name);
        // The core's text as an argument, rebuilt in the page, written back and read again.
        assert.deepStrictEqual(await page.coreUtility(true, true, '(v) => v', [JSON.parse(c.cpp)]), { value: c.cppBack ?? c.cpp }, c.name);
      }
    });

    await t.test('through the core: handles, frames and page objects as results', async () => {
      await page.setContent('<p id="top">top</p><iframe srcdoc="<p id=inner>inner</p>"></iframe>');
      const [frame] = await page.frames();
      assert.deepStrictEqual(await page.coreUtility(true, true, '(p) => p.id + document.title', [{ h: 0 }], ['document.querySelector("p")']),
        { value: '"top"' });
      assert.deepStrictEqual(await page.coreUtility(false, true, 'document.querySelector("p").id', [], [], frame.id), { value: '"inner"' });
      assert.deepStrictEqual(await page.coreUtility(true, true, '(p) => p.ownerDocument === document', [{ h: 0 }],
        ['document.querySelector("p")'], frame.id), { value: 'true' });
      const element = await page.coreUtility(false, false, 'document.body');
      assert.strictEqual(element.isElement, true);
      assert.match(element.handle, browser === 'firefox' ? /^Bidi \{ shared_id: "[^"]+"/ : /^Cdp\(".+"\)$/);
      assert.strictEqual((await page.coreUtility(false, false, '({ a: 1 })')).isElement, false);
      await assert.rejects(page.coreUtility(true, true, '() => { throw new RangeError("thrown in page"); }'), /thrown in page/);
    });
  });
}
