'use strict';
// A page's own routes, its exposed functions and its locator handlers.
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
const fetchedTimes = async (page, p, n) => {
  const out = [];
  for (let i = 0; i < n; i += 1) out.push(await fetched(page, p));
  return out;
};

// Runs `script` in a child Node.js process; resolves with its exit and output.
const runChild = (script, env, flags = []) => new Promise((resolve) => {
  execFile(process.execPath, [...flags, '-e', script], { env: { ...process.env, KESTRUNE_ROOT: root, ...env }, encoding: 'utf8', timeout: 60000 },
    (error, stdout, stderr) => resolve({ error, stdout, stderr }));
});

// A throwing route handler is reported as uncaught; registrations must not keep the process
// running once the browser is closed.
const CHILD = `
const k = require(process.env.KESTRUNE_ROOT);
const uncaught = [];
process.on('uncaughtException', (e) => uncaught.push(e.message));
(async () => {
  const browser = await k[process.env.BROWSER]().launch();
  const page = await browser.newContext().newPage();
  await page.goto(process.env.PAGE_URL);
  await page.route('**/data', () => { throw new Error('handler boom'); });
  const text = await page.evaluate("fetch('/data').then((r) => r.text())");
  await page.route((url) => url.pathname === '/never', (route) => route.abort());
  await page.exposeFunction('hostCall', (args) => args.length);
  page.addLocatorHandler(page.locator('#banner'), () => {});
  process.stdout.write(JSON.stringify({ text, uncaught }));
  await browser.close();
})().catch((e) => { console.error(e); process.exitCode = 1; });
`;

// Predicate functions can be collected once their route was disposed of or every route
// went: the page lets go of them. Collection is awaited, bounded by the rounds.
const COLLECT_CHILD = `
const k = require(process.env.KESTRUNE_ROOT);
(async () => {
  const browser = await k[process.env.BROWSER]().launch();
  const collected = new Set();
  const finalization = new FinalizationRegistry((name) => collected.add(name));
  try {
    const page = await browser.newContext().newPage();
    await page.goto(process.env.PAGE_URL);
    const register = async (name) => {
      const predicate = () => false;
      finalization.register(predicate, name);
      return page.route(predicate, () => {});
    };
    await (await register('disposed')).dispose();
    await register('unrouted all');
    await page.unrouteAll();
    for (let round = 0; round < 200 && collected.size < 2; round += 1) {
      global.gc();
      await new Promise((r) => setTimeout(r, 10));
    }
    process.stdout.write(JSON.stringify([...collected].sort()));
  } finally {
    await browser.close();
  }
})().catch((e) => { console.error(e); process.exitCode = 1; });
`;

for (const browser of testBrowsers()) {
  test(`${browser}: page routes, exposed functions and locator handlers`, async (t) => {
    const server = await startServer({
      routes: {
        '/': { body: '<title>routes</title><iframe src="/frame"></iframe>' },
        '/frame': { body: '<title>frame</title>' },
        '/data': { body: 'server', headers: { 'content-type': 'text/plain' } },
        '/other': { body: 'other', headers: { 'content-type': 'text/plain' } },
        '/banner': {
          body: `<div id="banner" style="position:fixed;bottom:0">cookies?</div>
<button id="go" onclick="window.clicks.push(window.handlerDone === true)">go</button>
<script>window.clicks = [];</script>`,
        },
      },
    });
    const b = await k[browser]().launch();
    t.after(async () => {
      await b.close();
      await server.close();
    });
    const openPage = async (p = '/') => {
      const page = await b.newContext().newPage();
      await page.goto(server.url(p));
      return page;
    };
    const fulfil = (body) => (route) => route.fulfill({ body, contentType: 'text/plain' });

    await t.test('glob, duplicates and predicates: the first registered route takes the request', async () => {
      const page = await openPage();
      const all = await page.route('', fulfil('every'));
      assert.deepStrictEqual([await fetched(page, '/data'), await fetched(page, '/other')], ['every', 'every']);
      await page.unroute('');
      assert.strictEqual(await fetched(page, '/data'), 'server');
      await all.dispose();

      const first = await page.route('**/data', fulfil('first'));
      await page.route('**/data', fulfil('second'));
      assert.strictEqual(await fetched(page, '/data'), 'first');
      await first.dispose();  // an equal glob: both go
      assert.strictEqual(await fetched(page, '/data'), 'server');
      await page.route('**/data', fulfil('first'));
      await page.route('**/data', fulfil('second'));
      await page.unroute('**/data', () => {});
      assert.strictEqual(await fetched(page, '/data'), 'server');

      // A predicate before a glob: what it refuses goes to the network, not to the glob route.
      const predicate = (url) => url.pathname === '/other';
      const one = await page.route(predicate, fulfil('predicate 1'));
      await page.route(predicate, fulfil('predicate 2'));
      await page.route('**/*', fulfil('glob'));
      assert.deepStrictEqual([await fetched(page, '/other'), await fetched(page, '/data')], ['predicate 1', 'server']);
      await one.dispose();  // only its own registration
      assert.deepStrictEqual([await fetched(page, '/other'), await fetched(page, '/data')], ['predicate 2', 'server']);
      await page.unroute(() => true);  // never registered: nothing goes
      assert.strictEqual(await fetched(page, '/other'), 'predicate 2');
      await page.unroute(predicate);
      assert.deepStrictEqual([await fetched(page, '/other'), await fetched(page, '/data')], ['glob', 'glob']);
      // Routed again after its Disposable let go of it, the same function is found by unroute.
      await page.unroute('**/*');
      await page.route(predicate, fulfil('again'));
      assert.strictEqual(await fetched(page, '/other'), 'again');
      await page.unroute(predicate);
      assert.strictEqual(await fetched(page, '/other'), 'other');
      await page.context().close();
    });

    await t.test('times counts the uses of a route', async () => {
      const page = await openPage();
      const cases = [
        [2, ['routed', 'routed', 'server', 'server']],
        [0, ['server', 'server', 'server', 'server']],
        [-3, ['server', 'server', 'server', 'server']],
        [NaN, ['server', 'server', 'server', 'server']],
        [1.9, ['routed', 'server', 'server', 'server']],
        [2 ** 32, ['routed', 'routed', 'routed', 'routed']],
        [undefined, ['routed', 'routed', 'routed', 'routed']],
      ];
      for (const [times, expected] of cases) {
        await page.route('**/data', fulfil('routed'), { times });
        assert.deepStrictEqual(await fetchedTimes(page, '/data', 4), expected, `times ${times}`);
        await page.unrouteAll();
      }
      await page.context().close();
    });

    await t.test('unrouteAll empties the list for each accepted behaviour and refuses others', async () => {
      const page = await openPage();
      const predicate = () => true;
      for (const options of [undefined, null, {}, { behavior: 'default' }, { behavior: 'wait' }, { behavior: 'ignoreErrors' }]) {
        await page.route('**/data', fulfil('glob'));
        await page.route(predicate, fulfil('predicate'));
        assert.strictEqual(await fetched(page, '/data'), 'glob');
        assert.strictEqual(await page.unrouteAll(options), undefined);
        assert.deepStrictEqual([await fetched(page, '/data'), await fetched(page, '/other')], ['server', 'other'],
          JSON.stringify(options));
      }
      await page.route('**/data', fulfil('kept'));
      await assert.rejects(page.unrouteAll({ behavior: 'so"on' }), {
        message: 'unrouteAll: invalid behavior "so\\"on" (expected \'wait\', \'ignoreErrors\', or \'default\')',
      });
      assert.strictEqual(await fetched(page, '/data'), 'kept');
      assert.throws(() => page.unrouteAll({ behavior: 1 }), / on UnrouteAllOptions\.behavior$/);
      assert.throws(() => page.route('**', () => {}, { times: 'x' }), / on RouteOptions\.times$/);
      assert.throws(() => page.route(5, () => {}), /Value is none of these types/);
      await page.context().close();
    });

    await t.test('handlers: a rejection lets the request through; a later decision counts', async () => {
      const page = await openPage();
      let kept = null;
      const cases = [
        ['rejecting', async () => { throw new Error('rejected'); }, 'server'],
        ['deciding in its promise', async (route) => {
          await new Promise((r) => setImmediate(r));
          await route.fulfill({ body: 'awaited' });
        }, 'awaited'],
        ['keeping the Route', (route) => { kept = route; setImmediate(() => kept.fulfill({ body: 'kept' })); }, 'kept'],
        ['aborting', (route) => route.abort(), 'failed'],
        ['falling back', (route) => route.fallback(), 'server'],
      ];
      for (const [name, handler, expected] of cases) {
        await page.route('**/data', handler);
        assert.strictEqual(await fetched(page, '/data'), expected, name);
        await page.unroute('**/data');
      }
      await page.context().close();
    });

    await t.test('a throwing handler is uncaught and lets the request through; nothing keeps Node running', async () => {
      const out = await runChild(CHILD, { BROWSER: browser, PAGE_URL: server.url('/') });
      assert.ifError(out.error);
      assert.deepStrictEqual(JSON.parse(out.stdout), { text: 'server', uncaught: ['handler boom'] });
    });

    await t.test('predicates of removed routes can be collected', async () => {
      const out = await runChild(COLLECT_CHILD, { BROWSER: browser, PAGE_URL: server.url('/') }, ['--expose-gc']);
      assert.ifError(out.error);
      assert.deepStrictEqual(JSON.parse(out.stdout), ['disposed', 'unrouted all']);
    });

    await t.test('routeFromHAR answers from the file; unroute("") removes a route without url', async (t2) => {
      const { dir, file } = writeHar(t2, server.url('/data'), 'from har');
      const page = await openPage();
      const cases = [
        [undefined, 'failed'],
        [{ notFound: 7, url: 7 }, 'failed'],
        [{ notFound: 'fallback' }, 'other'],
        [{ notFound: 'fallback', url: '**/data' }, 'other'],
        [{ url: '**/data' }, 'other'],
      ];
      for (const [options, other] of cases) {
        assert.strictEqual(await page.routeFromHAR(file, options), undefined);
        assert.deepStrictEqual([await fetched(page, '/data'), await fetched(page, '/other')], ['from har', other],
          JSON.stringify(options));
        await page.unroute(options?.url === '**/data' ? '**/data' : '');
        assert.strictEqual(await fetched(page, '/data'), 'server', `${JSON.stringify(options)}, after unroute`);
      }
      await assert.rejects(page.routeFromHAR(file, { notFound: 'never' }), {
        message: 'routeFromHAR: invalid notFound "never" (expected \'abort\' or \'fallback\')',
      });
      await assert.rejects(page.routeFromHAR(path.join(dir, 'missing.har')), /read HAR .*missing\.har/);
      await page.context().close();
    });

    await t.test('exposed functions: concurrent calls from a page and its frame each get their answer', async () => {
      const page = await b.newContext().newPage();
      const seen = [];
      await page.exposeFunction('twice', async function twice(...received) {
        seen.push(received.length);
        const [n, big] = received[0];
        if (n < 0) throw new Error(`negative ${n}`);
        await new Promise((r) => setTimeout(r, n % 7));
        return { n: n * 2, big: typeof big, count: received[0].length };
      });
      await page.goto(server.url('/'));
      await page.evaluate('new Promise((r) => { const f = document.querySelector("iframe"); if (f.contentDocument && f.contentDocument.readyState === "complete") r(); else f.onload = r; })');
      const answers = await page.evaluate(`Promise.all(Array.from({ length: 100 }, (_, i) =>
        (i % 2 ? document.querySelector('iframe').contentWindow : window).twice(i, 2 ** 53)))`);
      assert.deepStrictEqual(answers, Array.from({ length: 100 }, (_, i) => ({ n: i * 2, big: 'bigint', count: 2 })));
      assert.deepStrictEqual(seen, Array(100).fill(1));
      assert.strictEqual(await page.evaluate('twice(-1).then(() => "resolved", (e) => e.message)'), 'negative -1');
      assert.strictEqual(
        await page.evaluate('document.querySelector("iframe").contentWindow.twice(-2).then(() => "resolved", (e) => e.message)'),
        'negative -2');
      assert.throws(() => page.exposeFunction('notAFunction', 5), /thread-safe function/);
      await page.context().close();
    });

    await t.test('locator handlers run before actions, as often as times allows', async () => {
      const cases = [
        [undefined, null],  // every time: at least once per action
        [{ times: 2 }, 2],
        [{ times: 1 }, 1],
        [{ times: 0 }, 0],
        [{ times: -1 }, null],  // wraps to 2^32 - 1
      ];
      for (const [options, expected] of cases) {
        const page = await openPage('/banner');
        const selectors = [];
        const handler = (locator) => { selectors.push(locator.selector); };
        assert.strictEqual(page.addLocatorHandler(page.locator('#banner'), handler, { noWaitAfter: true, ...options }), undefined);
        for (let i = 0; i < 3; i += 1) await page.click('#go');
        const runs = selectors.length;
        assert.ok(expected === null ? runs >= 3 : runs === expected, `${JSON.stringify(options)}: ${runs} runs`);
        assert.ok(selectors.every((selector) => selector === '#banner'));
        await page.context().close();
      }
    });

    await t.test('a handler promise delays the action; failing handlers do not fail it; remove takes every entry', async () => {
      const page = await openPage('/banner');
      // The banner stays: only the promise holds the click back.
      const late = () => new Promise((resolve) => {
        setTimeout(() => page.evaluate('window.handlerDone = true').then(resolve), 200);
      });
      page.addLocatorHandler(page.locator('#banner'), late, { noWaitAfter: true });
      await page.click('#go');
      assert.deepStrictEqual(await page.evaluate('window.clicks'), [true]);
      page.removeLocatorHandler(page.locator('#banner'));
      const calls = [];
      page.addLocatorHandler(page.locator('#banner'), () => { calls.push('throw'); throw new Error('boom'); }, { noWaitAfter: true });
      page.addLocatorHandler(page.locator('#banner'), async () => { calls.push('reject'); throw new Error('boom'); }, { noWaitAfter: true });
      await page.click('#go');
      assert.deepStrictEqual(calls, ['throw', 'reject']);
      page.removeLocatorHandler(page.mainFrame().locator('#banner'));
      await page.click('#go');
      assert.deepStrictEqual(calls, ['throw', 'reject']);
      assert.strictEqual(page.removeLocatorHandler(page.locator('#never')), undefined);

      const other = await openPage('/');
      const frame = other.frames().find((f) => f !== other.mainFrame());
      for (const locator of [frame.locator('#banner'), other.locator('#banner')]) {
        assert.throws(() => page.addLocatorHandler(locator, () => {}),
          { message: 'protocol error (addLocatorHandler): Locator must belong to the main frame of this page' });
      }
      assert.throws(() => page.addLocatorHandler({ selector: '#banner' }, () => {}),
        { message: 'Failed to recover `Locator` type from napi value' });
      assert.strictEqual(page.addLocatorHandler(page.locator('#banner'), 'not a function', { times: 0 }), undefined);
      await other.context().close();
      await page.context().close();
    });
  });
}
