'use strict';
// Page settings in JavaScript: time-outs, media emulation, the viewport, extra headers,
// the storage state, focus and the closed state.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const k = require(path.join(__dirname, '..', '..'));

for (const browser of testBrowsers()) {
  test(`${browser}: page settings`, async (t) => {
    const server = await startServer({
      routes: {
        '/': { body: '<p>plain</p>' },
        '/held': { body: '<p>held image</p><img src="/held.png">' },
        '/cookie': { body: '<p>cookie</p>', headers: { 'set-cookie': 'session=1; Path=/' } },
      },
      // The image never comes: the page's load waits until the server closes.
      hook: (request) => (request.path === '/held.png' ? new Promise(() => {}) : undefined),
    });
    const b = await k[browser]().launch();
    t.after(async () => {
      await b.close();
      await server.close();
    });
    const context = b.newContext();
    const page = await context.newPage();
    await page.goto(server.url('/'));

    await t.test('default time-outs: stored as whole milliseconds, read back by the getter', () => {
      assert.strictEqual(page.defaultTimeout, 30000);
      const cases = [[1500.9, 1500], [-5, 0], [NaN, 0], [250, 250]];
      for (const [given, stored] of cases) {
        assert.strictEqual(page.setDefaultTimeout(given), undefined);
        assert.strictEqual(page.defaultTimeout, stored, String(given));
      }
      assert.throws(() => page.setDefaultTimeout('30'), { message: 'Failed to convert napi value String into number' });
      assert.strictEqual(page.defaultTimeout, 250, 'a refused value leaves the stored one');
      assert.throws(() => page.setDefaultNavigationTimeout(undefined),
        { message: 'Failed to convert napi value Undefined into number' });
      page.setDefaultTimeout(30000);
    });

    await t.test('the navigation time-out bounds goto; Infinity is no limit', async () => {
      const other = await context.newPage();
      const held = server.url('/held');
      // goto waits for the load that the held image keeps back, for as long as it may.
      const timed = async () => {
        const start = Date.now();
        const error = await other.goto(held).then(() => null, (e) => e);
        return { ms: Date.now() - start, error };
      };
      other.setDefaultTimeout(300);
      other.setDefaultNavigationTimeout(3000);
      const bounded = await timed();
      assert.strictEqual(bounded.error?.message, `TimeoutError: Timeout 3000ms exceeded while navigating to ${held}`);
      assert.ok(bounded.ms >= 2900, `the navigation time-out holds: ${bounded.ms} ms`);
      other.setDefaultNavigationTimeout(Infinity);
      const unbounded = other.goto(held);
      const early = await Promise.race([unbounded.then(() => 'resolved', () => 'rejected'),
        new Promise((resolve) => setTimeout(() => resolve('pending'), 1000))]);
      assert.strictEqual(early, 'pending', 'neither the default time-out nor any other ends it');
      await other.close();
      await assert.rejects(unbounded, { message: /^TargetClosedError: Target page, context or browser has been closed/ });
    });

    await t.test('emulateMedia merges the settings the page sees through matchMedia', async () => {
      const seenIn = (p) => p.evaluate(`['(prefers-color-scheme: dark)', 'print', '(prefers-reduced-motion: reduce)']
        .map((q) => matchMedia(q).matches)`);
      const seen = () => seenIn(page);
      assert.deepStrictEqual(await seen(), [false, false, false]);
      if (browser === 'firefox') {
        // Firefox has no command for any media setting: each is refused by name and the page sees no change.
        for (const [name, value] of [['colorScheme', 'dark'], ['media', 'print'], ['reducedMotion', 'reduce'],
          ['forcedColors', 'active'], ['contrast', 'more']]) {
          const fresh = await context.newPage();
          await assert.rejects(fresh.emulateMedia({ [name]: value }), {
            message: `unsupported operation: BiDi/Firefox does not support \`${name}\` emulation: Firefox's WebDriver BiDi has no command for it`,
          });
          assert.deepStrictEqual(await seenIn(fresh), [false, false, false], name);
          // The refused setting is not kept: a later call does not bring it back.
          assert.strictEqual(await fresh.emulateMedia({}), undefined, name);
          await fresh.close();
        }
      }
      const steps = [
        [{ colorScheme: 'dark' }, [true, false, false]],
        [{ media: 'print' }, [true, true, false]],
        [{ reducedMotion: 'reduce', colorScheme: undefined }, [true, true, true]],
        [undefined, [true, true, true]],
        [{ colorScheme: null }, [false, true, true]],
        [{ media: null, reducedMotion: null }, [false, false, false]],
      ];
      for (const [options, expected] of browser === 'firefox' ? [] : steps) {
        assert.strictEqual(await page.emulateMedia(options), undefined);
        assert.deepStrictEqual(await seen(), expected, JSON.stringify(options));
      }
      const fields = ['media', 'colorScheme', 'reducedMotion', 'forcedColors', 'contrast'];
      for (const name of fields) {
        assert.throws(() => page.emulateMedia({ [name]: 5 }), { message: new RegExp(` on EmulateMediaOptions\\.${name}$`) });
      }
    });

    await t.test('the viewport: whole pixels set, an array read', async () => {
      const other = await context.newPage();
      const size = await other.viewportSize();
      assert.ok(Array.isArray(size));
      assert.deepStrictEqual(size, [1280, 720]);
      assert.strictEqual(await other.setViewportSize({ width: 800.7, height: 600 }), undefined);
      assert.deepStrictEqual(await other.viewportSize(), [800, 600]);
      assert.deepStrictEqual(await other.evaluate('[innerWidth, innerHeight]'), [800, 600]);
      assert.throws(() => other.setViewportSize({ width: 800 }), { message: 'Missing field `height`' });
      assert.throws(() => other.setViewportSize({ width: '800', height: 600 }), / on NapiViewportSize\.width$/);
      await other.close();
    });

    await t.test('extra headers reach the server with the page requests', async () => {
      const other = await context.newPage();
      await other.setExtraHttpHeaders({ 'x-extra': 'yes', skipped: undefined });
      await other.goto(server.url('/'));
      const last = server.requests.filter((r) => r.path === '/').at(-1);
      assert.strictEqual(last.headers['x-extra'], 'yes');
      assert.ok(!('skipped' in last.headers));
      const refused = [
        [{ 'x-bad': 5 }, 'Failed to convert JavaScript value `5` into string'],
        [5, 'Expected an object of header names and values, got Number'],
        [null, 'Expected an object of header names and values, got Null'],
        ['a: b', 'Expected an object of header names and values, got String'],
      ];
      for (const [headers, message] of refused) {
        assert.throws(() => other.setExtraHttpHeaders(headers), { message }, JSON.stringify(headers));
      }
      await other.close();
    });

    await t.test('storageState: cookies and the local storage of the page origin', async () => {
      const other = await context.newPage();
      await other.goto(server.url('/cookie'));
      const empty = await other.storageState();
      assert.deepStrictEqual(empty.origins, []);
      const cookie = empty.cookies.find((c) => c.name === 'session');
      assert.deepStrictEqual([cookie.value, cookie.domain, cookie.path, cookie.secure, cookie.httpOnly],
        ['1', '127.0.0.1', '/', false, false]);
      await other.evaluate('localStorage.setItem("b", "2"); localStorage.setItem("__proto__", "p")');
      const state = await other.storageState();
      assert.strictEqual(state.origins.length, 1);
      assert.strictEqual(state.origins[0].origin, server.origin);
      const entries = Object.fromEntries(state.origins[0].localStorage.map((e) => [e.name, e.value]));
      assert.deepStrictEqual(entries, { b: '2', ['__proto__']: 'p' });
      await other.close();
    });

    await t.test('bringToFront resolves; isClosed follows close', async () => {
      const other = await context.newPage();
      assert.strictEqual(await other.bringToFront(), undefined);
      assert.strictEqual(other.isClosed(), false);
      await other.close();
      assert.strictEqual(other.isClosed(), true);
      assert.strictEqual(await other.bringToFront().catch(() => 'rejected'), undefined, 'never rejects');
    });
  });
}
