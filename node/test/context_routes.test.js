'use strict';
// Routes of a context: JavaScript handlers and URL predicates deciding the requests of
// every page of the context, now and later, and replay from a HAR file.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');
const { writeHar } = require('./support/har');

const root = path.join(__dirname, '..', '..');
const k = require(root);

// What the page's fetch of `p` answered: its text, or "failed" when the request failed.
const fetched = (page, p) => page.evaluate(`fetch(${JSON.stringify(p)}).then((r) => r.text(), () => 'failed')`);

// A handler that throws is reported as uncaught, so it runs in a child process of its own.
const THROWING_CHILD = `
const k = require(process.env.KESTRUNE_ROOT);
const uncaught = [];
process.on('uncaughtException', (e) => uncaught.push(e.message));
(async () => {
  const browser = await k[process.env.BROWSER]().launch();
  try {
    const context = browser.newContext();
    const page = await context.newPage();
    await page.goto(process.env.PAGE_URL);
    await context.route('**/data', () => { throw new Error('handler boom'); });
    const text = await page.evaluate("fetch('/data').then((r) => r.text())");
    process.stdout.write(JSON.stringify({ text, uncaught }));
  } finally {
    await browser.close();
  }
})().catch((e) => { console.error(e); process.exitCode = 1; });
`;

for (const browser of testBrowsers()) {
  test(`${browser}: context routes`, async (t) => {
    const server = await startServer({
      routes: {
        '/': { body: '<title>routes</title>' },
        '/data': { body: 'server', headers: { 'content-type': 'text/plain' } },
        '/other': { body: 'other', headers: { 'content-type': 'text/plain' } },
      },
    });
    const b = await k[browser]().launch();
    t.after(async () => {
      await b.close();
      await server.close();
    });
    const openPage = async (context) => {
      const page = await context.newPage();
      await page.goto(server.url('/'));
      return page;
    };

    await t.test('fulfil on every open page and on later pages, times counted per page', async () => {
      const context = b.newContext();
      const [p1, p2] = [await openPage(context), await openPage(context)];
      const disposable = await context.route('**/data', (route) => route.fulfill({ body: 'routed', contentType: 'text/plain' }), { times: 1 });
      assert.strictEqual(typeof disposable.dispose, 'function');
      for (const page of [p1, p2, await openPage(context)]) {
        assert.deepStrictEqual([await fetched(page, '/data'), await fetched(page, '/data')], ['routed', 'server']);
      }
      await context.route('**/data', (route) => route.fulfill({ body: 'never' }), { times: -5 });
      assert.strictEqual(await fetched(p1, '/data'), 'server');
      await context.close();
    });

    await t.test('a route before the first page reaches it; unroute and dispose remove routes', async () => {
      const context = b.newContext();
      await context.route('**/data', (route) => route.fulfill({ body: 'early' }));
      const disposable = await context.route(/\/other$/, (route) => route.fulfill({ body: 'pattern' }));
      const page = await openPage(context);
      assert.deepStrictEqual([await fetched(page, '/data'), await fetched(page, '/other')], ['early', 'pattern']);
      await context.unroute('**/data');
      await disposable.dispose();
      assert.deepStrictEqual([await fetched(page, '/data'), await fetched(page, '/other')], ['server', 'other']);
      const later = await openPage(context);
      assert.strictEqual(await fetched(later, '/data'), 'server');
      await context.close();
    });

    await t.test("a page's unroute and unrouteAll leave its context's routes, the context's unroute the page's", async () => {
      const context = b.newContext();
      const page = await openPage(context);
      await context.route('**/data', (route) => route.fulfill({ body: 'context' }));
      await page.route('**/other', (route) => route.fulfill({ body: 'page' }));
      const answers = async (p) => [await fetched(p, '/data'), await fetched(p, '/other')];
      await page.unroute('**/data');
      await context.unroute('**/other');
      assert.deepStrictEqual(await answers(page), ['context', 'page']);
      await page.unrouteAll();
      assert.deepStrictEqual(await answers(page), ['context', 'other']);
      // The context's own unroute still takes its route off the page.
      await context.unroute('**/data');
      assert.deepStrictEqual(await answers(page), ['server', 'other']);
      // And a context route that reached a page only when the page opened stays as well.
      await context.route('**/data', (route) => route.fulfill({ body: 'context again' }));
      const later = await openPage(context);
      await later.unrouteAll();
      assert.deepStrictEqual(await answers(later), ['context again', 'other']);
      await context.close();
    });

    await t.test('URL predicates: only true hands the request to the handler', async () => {
      const context = b.newContext();
      const page = await openPage(context);
      const cases = [
        ['true', (url) => url.pathname === '/data', 'routed'],
        ['a promise of true', async (url) => url.pathname === '/data', 'routed'],
        ['false', () => false, 'server'],
        ['a promise of false', async () => false, 'server'],
        ['a truthy number', () => 1, 'server'],
        ['a throw', () => { throw new Error('predicate boom'); }, 'server'],
        ['a rejection', async () => { throw new Error('predicate boom'); }, 'server'],
      ];
      for (const [name, predicate, expected] of cases) {
        await context.route(predicate, (route) => route.fulfill({ body: 'routed' }));
        assert.strictEqual(await fetched(page, '/data'), expected, name);
        await context.unroute(predicate);
        assert.strictEqual(await fetched(page, '/data'), 'server', `${name}, after unroute`);
      }
      // Another object of the same context does not know the function.
      const predicate = () => true;
      await context.route(predicate, (route) => route.fulfill({ body: 'kept' }));
      await b.contexts().find((c) => c.name === context.name).unroute(predicate);
      assert.strictEqual(await fetched(page, '/data'), 'kept');
      await context.close();
    });

    await t.test('handlers that reject let the request through; a kept Route decides later', async () => {
      const context = b.newContext();
      const page = await openPage(context);
      const cases = [
        ['rejecting', async () => { throw new Error('rejected'); }, 'server'],
        ['settling undecided, deciding 100 ms later', (route) => { setTimeout(() => route.fulfill({ body: 'late' }), 100); }, 'late'],
        ['fallback with a url', (route) => route.fallback({ url: server.url('/other') }), 'other'],
        ['abort', (route) => route.abort(), 'failed'],
      ];
      for (const [name, handler, expected] of cases) {
        await context.route('**/data', handler);
        assert.strictEqual(await fetched(page, '/data'), expected, name);
        await context.unroute('**/data');
      }
      await context.close();
    });

    await t.test('a handler that throws is reported as uncaught and the request goes on', async () => {
      const env = { ...process.env, KESTRUNE_ROOT: root, BROWSER: browser, PAGE_URL: server.url('/') };
      // The limit only guards against a hang: a launch on a loaded machine takes long.
      const out = await new Promise((resolve) => {
        execFile(process.execPath, ['-e', THROWING_CHILD], { env, encoding: 'utf8', timeout: 180000 },
          (error, stdout, stderr) => resolve({ error, stdout, stderr }));
      });
      assert.ifError(out.error, `child: ${out.stderr}`);
      assert.deepStrictEqual(JSON.parse(out.stdout), { text: 'server', uncaught: ['handler boom'] });
    });

    await t.test('argument errors are thrown before a promise exists', () => {
      const context = b.newContext();
      assert.throws(() => context.route(5, () => {}), /Value is none of these types/);
      assert.throws(() => context.route('**', () => {}, { times: 'x' }), / on RouteOptions\.times$/);
      assert.throws(() => context.routeFromHAR(5), /into string/);
    });

    await t.test('routeFromHAR answers from the file; notFound aborts, falls back or is refused', async (t2) => {
      const { dir, file } = writeHar(t2, server.url('/data'), 'from har');
      const cases = [
        [undefined, 'failed'],
        [{ notFound: 'abort' }, 'failed'],
        [{ notFound: 7 }, 'failed'],
        [{ notFound: 'fallback' }, 'other'],
        [{ notFound: 'fallback', url: '**/data' }, 'other'],
      ];
      for (const [options, other] of cases) {
        const context = b.newContext();
        const page = await openPage(context);
        await context.routeFromHAR(file, options);
        assert.deepStrictEqual([await fetched(page, '/data'), await fetched(page, '/other')], ['from har', other],
          JSON.stringify(options));
        await context.close();
      }
      const context = b.newContext();
      await openPage(context);
      await assert.rejects(context.routeFromHAR(file, { notFound: 'bo"gus' }), {
        message: 'routeFromHAR: invalid notFound "bo\\"gus" (expected \'abort\' or \'fallback\')',
      });
      await assert.rejects(context.routeFromHAR(path.join(dir, 'missing.har')), /read HAR .*missing\.har/);
      await context.close();
    });
  });
}
