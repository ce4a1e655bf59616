'use strict';
// Page waits in JavaScript: for requests and responses, for dialogs right
// after the call, for the page's states, and how each ends when the page
// closes.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const root = path.join(__dirname, '..', '..');
const k = require(root);

const closedPrefix = 'TargetClosedError: Target page, context or browser has been closed';
// A state wait may also name what the browser reported (such as a detached target).
const closedAny = new RegExp(`^${closedPrefix}`);

for (const browser of testBrowsers()) {
  test(`${browser}: page waits`, async (t) => {
    const server = await startServer({
      routes: {
        '/': { body: '<title>waits</title><p>page</p>' },
        '/data': { body: 'data' },
        '/other': { body: 'other' },
      },
    });
    const b = await k[browser]().launch();
    t.after(async () => {
      await b.close();
      await server.close();
    });
    const context = b.newContext();
    const newPage = async () => {
      const page = await context.newPage();
      await page.goto(server.url('/'));
      return page;
    };
    const fetchIn = (page, p) => page.evaluate(`fetch(${JSON.stringify(server.url(p))}).then((r) => r.text())`);

    await t.test('request and response waits: globs, patterns and predicates', async () => {
      const page = await newPage();
      const cases = [
        { name: 'glob', url: '**/data', fetch: '/data', path: '/data' },
        { name: 'empty glob', url: '', fetch: '/other', path: '/other' },
        { name: 'RegExp', url: /\/da.a$/, fetch: '/data', path: '/data' },
        { name: 'promise of true', url: (r) => Promise.resolve(r.url().endsWith('/data')), fetch: '/data', path: '/data' },
        { name: 'plain true', url: (r) => r.url().endsWith('/other'), fetch: '/other', path: '/other' },
      ];
      for (const method of ['waitForRequest', 'waitForResponse']) {
        for (const c of cases) {
          const waited = page[method](c.url, 5000);
          await fetchIn(page, c.fetch);
          const got = await waited;
          assert.ok(got instanceof (method === 'waitForRequest' ? k.Request : k.Response), `${method} ${c.name}`);
          assert.strictEqual(new URL(got.url()).pathname, c.path, `${method} ${c.name}`);
        }
      }

      // A promise of 1 is no match; a returned 1 or undefined, or a throw, fails the wait; a
      // predicate that never answers is bounded by the time-out.
      const refusals = [
        [() => Promise.resolve(1), 300, { message: 'Timeout while waiting for request' }],
        [() => undefined, undefined, { message: 'InvalidArg, Value is none of these types `bool`, `Promise`, ' }],
        [() => 1, undefined, { message: 'InvalidArg, Value is none of these types `bool`, `Promise`, ' }],
        [() => { throw new Error('no way'); }, undefined,
          (e) => e.message.startsWith('PendingException, Error: no way\nError: no way')],
        [() => new Promise(() => {}), 300, { message: 'Timeout while waiting for request' }],
      ];
      for (const [predicate, timeout, expected] of refusals) {
        const refused = assert.rejects(page.waitForRequest(predicate, timeout), expected);
        await fetchIn(page, '/data');
        await refused;
      }

      await assert.rejects(page.waitForResponse('**/never', 300), { message: 'Timeout while waiting for response' });
      assert.throws(() => page.waitForRequest({}), {
        message: 'Value is none of these types `String`, `JsRegExpLike`, `Function`, ',
      });
      await page.close();
    });

    await t.test('a dialog right after waitForEvent is caught every time', async () => {
      const page = await newPage();
      for (let i = 0; i < 50; i++) {
        const waited = page.waitForEvent('dialog');
        const shown = page.evaluate(`alert('round ${i}')`);
        const dialog = await waited;
        assert.strictEqual(dialog.message(), `round ${i}`);
        await dialog.accept();
        await shown;
      }
      await page.close();
    });

    await t.test('a time-out of 0 waits without limit', async () => {
      const page = await newPage();
      const cases = [
        { wait: () => page.waitForEvent('console', 0), later: 'console.log("late")' },
        { wait: () => page.waitForRequest('**/data', 0), later: `fetch(${JSON.stringify(server.url('/data'))})` },
        { wait: () => page.waitForFunction('window.flag', 0), later: 'window.flag = 1' },
        { wait: () => page.waitForEvent('dialog', 0), later: 'alert("late")', answer: (d) => d.dismiss() },
      ];
      for (const c of cases) {
        const waited = c.wait();
        await page.evaluate(`setTimeout(() => { ${c.later} }, 500)`);
        const got = await waited;
        if (c.answer) await c.answer(got);
      }
      await page.close();
    });

    // Closing the page, or its context, ends each wait with its text.
    const closers = [
      ['the page', (page) => page.close()],
      ['its context', (page) => page.context().close()],
    ];
    for (const [what, close] of closers) {
      await t.test(`closing ${what} ends each wait with its text`, async () => {
        const own = b.newContext();
        const page = await own.newPage();
        await page.goto(server.url('/'));
        let asked;
        const predicateCalled = new Promise((resolve) => { asked = resolve; });
        const waits = [
          [page.waitForRequest('**/never'), 'page closed while waiting for request'],
          [page.waitForResponse('**/never'), 'page closed while waiting for response'],
          [page.waitForRequest(() => { asked(); return new Promise(() => {}); }), 'page closed while waiting for request'],
          [page.waitForEvent('dialog'), `${closedPrefix}: page closed while waiting for dialog`],
          [page.waitForEvent('download'), `${closedPrefix}: page closed while waiting for download`],
          [page.waitForEvent('filechooser'), `${closedPrefix}: page closed while waiting for filechooser`],
          [page.waitForEvent('console'), `${closedPrefix}: event channel closed`],
          [page.waitForFunction('false'), closedAny],
          [page.waitForNavigation(), closedAny],
          [page.waitForSelector('#never'), closedAny],
          [page.waitForUrl('**/never'), closedAny],
        ];
        const ended = waits.map(([waited, message]) => assert.rejects(waited, { message }));
        const closeEvent = page.waitForEvent('close');
        await fetchIn(page, '/data');
        await predicateCalled;
        await close(page);
        assert.deepStrictEqual(await closeEvent, { type: 'close' });
        await Promise.all(ended);
      });
    }

    await t.test('state waits', async () => {
      const page = await newPage();
      // Polls through 0, null and a throw; an empty array is truthy.
      await page.evaluate('window.step = 0');
      const steps = '(() => { const s = window.step++; if (s === 0) return 0; if (s === 1) return null; ' +
        'if (s === 2) throw new Error("not yet"); return []; })()';
      assert.deepStrictEqual(await page.waitForFunction(steps), []);
      assert.strictEqual(await page.evaluate('window.step'), 4);
      await assert.rejects(page.waitForFunction('false', 300),
        { message: 'TimeoutError: Timeout 300ms exceeded while waiting for function: false' });
      assert.throws(() => page.waitForFunction(() => true));

      // A reload of the same URL is a navigation.
      const navigated = page.waitForNavigation();
      await page.reload();
      assert.strictEqual(await navigated, undefined);
      await assert.rejects(page.waitForNavigation(300),
        { message: 'TimeoutError: Timeout 300ms exceeded while waiting for navigation' });

      await page.evaluate('setTimeout(() => document.body.insertAdjacentHTML("beforeend", "<b id=late>x</b>"), 200)');
      assert.strictEqual(await page.waitForSelector('#late'), undefined);
      assert.strictEqual(await page.waitForSelector('#late', { state: 'attached', timeout: 300 }), undefined);
      await assert.rejects(page.waitForSelector('#late', { state: 'gone' }),
        { message: 'invalid argument "state": unknown wait state: gone' });

      assert.strictEqual(await page.waitForLoadState('networkidle'), undefined);
      assert.strictEqual(await page.waitForUrl('**/'), undefined);
      assert.strictEqual(await page.waitForUrl(/127\.0\.0\.1/), undefined);
      assert.strictEqual(await page.waitForTimeout(-1), undefined);

      page.setDefaultTimeout(300);
      await assert.rejects(page.waitForSelector('#missing'),
        { message: "TimeoutError: Timeout 300ms exceeded while waiting for '#missing' to be visible" });
      // The glob or the pattern in double quotes, with escapes.
      for (const [url, shown] of [['**/nomatch', '"**/nomatch"'], [/no"match\.x$/, '"no\\"match\\\\.x$"'],
        ['**/a"b', '"**/a\\"b"']]) {
        await assert.rejects(page.waitForUrl(url),
          { message: `TimeoutError: Timeout 300ms exceeded while waiting for URL matching ${shown}` });
      }
      await assert.rejects(page.waitForRequest('**/never'), { message: 'Timeout while waiting for request' });
      await page.close();
    });
  });
}
