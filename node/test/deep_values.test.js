'use strict';
// Values nested deeper than the library reads, sent by a page: calls of exposed
// functions, made through the page's own channel or through the function, and
// evaluation results. Each fails as a value of its own; the process and the
// page go on.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { testBrowsers } = require('./support/browsers');

const k = require(path.join(__dirname, '..', '..'));

const NESTING = 'Value nested deeper than 1000 levels cannot be represented as JSON';

// The page-side expression that sends one call of the exposed function `echo`
// whose one argument is `levels` arrays deep, written as text (so the page does
// not recurse) straight into the channel the exposed functions share, and
// settles with {v} or {e: message}.
function rawCall(browser, levels) {
  const arg = `'['.repeat(${levels}) + ']'.repeat(${levels})`;
  const settle = '.then((v) => ({ v }), (e) => ({ e: e.message }))';
  if (browser === 'chromium') {
    return `new Promise((resolve, reject) => {
      const seq = 1e9 + ${levels};
      globalThis.__zq_bc.cbs[seq] = { r: resolve, j: reject };
      globalThis.__zq_binding__('{"name":"echo","seq":' + seq + ',"args":[' + ${arg} + ']}');
    })${settle}`;
  }
  return `new Promise((resolve, reject) => {
      const id = 'deep${levels}';
      window.__lumo_exposed = window.__lumo_exposed || {};
      resolve.reject = reject;
      window.__lumo_exposed[id] = resolve;
      console.log('{"__lumo_call":"echo","id":"' + id + '","args":[' + ${arg} + ']}');
    })${settle}`;
}

// How many arrays deep the first array chain of `v` goes, counted without recursion.
function depthOf(v) {
  let depth = 0;
  while (Array.isArray(v)) {
    depth += 1;
    v = v[0];
  }
  return depth;
}

for (const browser of testBrowsers()) {
  test(`${browser}: values nested too deeply`, async (t) => {
    const b = await k[browser]().launch();
    t.after(() => b.close());

    await t.test('exposed-function calls nested too deeply are refused in the page, and the function goes on', async () => {
      const page = await b.newPage();
      const received = [];
      await page.exposeFunction('echo', (args) => {
        const depth = depthOf(args[0]);
        received.push(depth);
        return depth;
      });
      // `through`: the same argument also goes through the function itself.
      // Not for a million levels: Chromium's own JSON.stringify of those takes
      // seconds on an idle machine (more than a command's time-out on a loaded
      // one) to make a payload that reaches the library as the one of 150000 does.
      const rows = [
        { levels: 1000, settles: { v: 1000 }, through: true },
        { levels: 1001, settles: { e: NESTING }, through: true },
        { levels: 150000, settles: { e: NESTING }, through: true },
        { levels: 1000000, settles: { e: NESTING }, through: false },
      ];
      for (const { levels, settles, through: alsoThrough } of rows) {
        assert.deepStrictEqual(await page.evaluate(rawCall(browser, levels)), settles, `${levels} levels`);
        if (alsoThrough) {
          // Through the function, the page makes the payload and either refuses
          // it (its own stack) or sends it; beyond the limit the call never resolves.
          const through = await page.evaluate(`(() => {
            let v = [];
            for (let i = 1; i < ${levels}; i++) v = [v];
            try { return echo(v).then((d) => ({ v: d }), (e) => ({ e: e.message })); } catch (e) { return { thrown: e.name }; }
          })()`);
          if (levels <= 1000) assert.deepStrictEqual(through, { v: levels });
          else assert.ok(!('v' in through), `${levels} levels: ${JSON.stringify(through)}`);
        }
        assert.strictEqual(await page.evaluate('echo([[1]])'), 2);
      }
      assert.ok(received.every((d) => d <= 1000), `the function saw ${received}`);
      await page.close();
    });

    await t.test('results and arguments up to 1000 levels come back whole; 1001 fails with the nesting text', async () => {
      const page = await b.newPage();
      // Built and measured without recursion on either side.
      const build = (kind, levels) => {
        let v = 1;
        for (let i = 0; i < levels; i++) v = kind === 'array' ? [v] : { v };
        return v;
      };
      const measure = (v) => {
        let d = 0;
        for (; typeof v === 'object'; d++) v = Array.isArray(v) ? v[0] : v.v;
        return [d, v];
      };
      const pageMeasure = measure;
      for (const kind of ['array', 'object']) {
        for (const levels of [200, 900, 1000]) {
          const what = `${kind} ${levels}`;
          const made = `(${build.toString()})(${JSON.stringify(kind)}, ${levels})`;
          assert.deepStrictEqual(measure(await page.evaluate(made)), [levels, 1], `${what} as a result`);
          assert.deepStrictEqual(await page.evaluate(pageMeasure, build(kind, levels)), [levels, 1], `${what} as an argument`);
          assert.deepStrictEqual(measure(await page.evaluate((v) => v, build(kind, levels))), [levels, 1], `${what} both ways`);
        }
        await assert.rejects(page.evaluate(`(${build.toString()})(${JSON.stringify(kind)}, 1001)`),
          (e) => e.message.includes(NESTING), `${kind} 1001 as a result`);
        await assert.rejects(async () => page.evaluate(pageMeasure, build(kind, 1001)),
          (e) => e.message.includes(NESTING), `${kind} 1001 as an argument`);
      }
      await page.close();
    });

    await t.test('an evaluation result nested too deeply rejects with the nesting text', async () => {
      const page = await b.newPage();
      const nest = (kind, levels) => `(() => {
        let v = 1;
        for (let i = 0; i < ${levels}; i++) v = ${kind === 'array' ? '[v]' : '{ v }'};
        return v;
      })()`;
      for (const kind of ['array', 'object']) {
        for (const levels of [1001, 10000, 100000]) {
          await assert.rejects(page.evaluate(nest(kind, levels)), (e) => {
            assert.ok(e.message.includes(NESTING), `${kind} ${levels}: ${e.message}`);
            return true;
          });
        }
      }
      // A value of ordinary depth still comes back whole.
      assert.strictEqual(depthOf(await page.evaluate(nest('array', 100))), 100);
      let v = await page.evaluate(nest('object', 100));
      let levels = 0;
      for (; typeof v === 'object'; v = v.v) levels += 1;
      assert.strictEqual(levels, 100);
      await page.close();
    });
  });
}
