'use strict';
// A call whose promise rejects gives an Error whose stack points at the line that made the
// call (the frames of the JavaScript call, not an empty stack), whichever way the call was
// run; its message and code stay as they are.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const ROOT = path.join(__dirname, '..', '..');
const k = require(ROOT);

// The line of this file an Error was made on.
function lineOf(error) {
  const frame = error.stack.split('\n').find((l) => l.includes(__filename));
  return Number(frame.match(/:(\d+):\d+\)?$/)[1]);
}

// The rejection of `promise`, which must reject.
async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail('the call resolved');
}

for (const browser of testBrowsers()) {
  test(`${browser}: a rejected call's stack points at the calling line`, async (t) => {
    const server = await startServer({ routes: { '/': { body: '<button id="b">b</button>' } } });
    const b = await k[browser]().launch();
    t.after(async () => {
      await b.close();
      await server.close();
    });
    const page = await b.newContext().newPage();
    await page.goto(server.url('/'));
    const frame = page.mainFrame();

    // Each case makes its call and an Error on the same line; `message` is what the error says.
    const cases = [
      ['a click that times out', () => [page.locator('#missing').click({ timeout: 300 }), lineOf(new Error())],
        /^TimeoutError: Timeout 300ms exceeded/],
      ['page.evaluate that throws', () => [page.evaluate(() => { throw new Error('boom'); }), lineOf(new Error())],
        /boom/],
      ['frame.evaluate that throws', () => [frame.evaluate(() => { throw new Error('bang'); }), lineOf(new Error())],
        /bang/],
      ['waitForSelector that times out', () => [page.waitForSelector('#never', { timeout: 200 }), lineOf(new Error())],
        /^TimeoutError: /],
      // Last: the page is left on the browser's error page.
      ['a goto that fails', () => [page.goto('http://127.0.0.1:1/'), lineOf(new Error())], /./],
    ];
    for (const [name, call, message] of cases) {
      await t.test(name, async () => {
        const [promise, line] = call();
        const error = await rejection(promise);
        assert.ok(error instanceof Error, name);
        assert.match(error.message, message);
        assert.strictEqual(error.code, 'GenericFailure');
        assert.ok(error.stack.startsWith(`Error: ${error.message}\n`), error.stack);
        assert.ok(error.stack.includes(`${__filename}:${line}:`), `${name}: no frame at line ${line} in\n${error.stack}`);
      });
    }

    await t.test('mouse calls on a closed page', async () => {
      const closed = await b.newContext().newPage();
      await closed.close();
      const [down, line] = [closed.mouse.down(), lineOf(new Error())];
      const error = await rejection(down);
      assert.ok(error.stack.includes(`${__filename}:${line}:`), error.stack);
    });
  });
}
