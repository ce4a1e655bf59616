'use strict';
// Disposable: the undo of one registration runs once whichever name and however many
// callers ask, and a Disposable that is never used and collected leaves its
// registration in place.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');
const { testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const k = require(path.join(__dirname, '..', '..'));

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

for (const browser of testBrowsers()) {
  test(`${browser}: disposables undo once and a collected one undoes nothing`, async (t) => {
    const server = await startServer({ routes: { '/': { body: '<title>d</title>' } } });
    const b = await k[browser]().launch();
    t.after(async () => { await b.close(); await server.close(); });
    const context = b.newContext();
    const page = await context.newPage();
    const marks = async () => {
      await page.goto(server.url('/'));
      return page.evaluate('[window.one, window.two, window.three]');
    };

    // Kept only inside a scope that ends: nothing refers to it once it is collected.
    await (async () => { await context.addInitScript('window.one = 1'); })();
    const two = await context.addInitScript('window.two = 2');
    const three = await context.addInitScript('window.three = 3');
    for (let i = 0; i < 3; i++) {
      gc();
      await new Promise((r) => setImmediate(r));
    }
    assert.deepStrictEqual(await marks(), [1, 2, 3]);

    // Both names at once, then again: one undo, every call resolves.
    assert.deepStrictEqual(await Promise.all([two.dispose(), two.remove(), two.dispose()]), [undefined, undefined, undefined]);
    assert.strictEqual(await two.remove(), undefined);
    assert.deepStrictEqual(await marks(), [1, undefined, 3]);

    await three.remove();
    await three.dispose();
    assert.deepStrictEqual(await marks(), [1, undefined, undefined]);
  });
}
