'use strict';
// Browsers and contexts: identity and lifetime, context options as pages see them,
// cookies, storage state, settings and the "weberror" events.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { FIREFOX_REFUSES, testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const root = path.join(__dirname, '..', '..');
const k = require(root);

test('context options: a bad field fails with its record and field named, the first in reading order wins', () => {
  // Reading happens before any browser work, so an unlaunched browser type is enough to
  // reach the reader through launchPersistentContext.
  const read = (options) => {
    try {
      k.chromium().launchPersistentContext('/nonexistent', options);
      return null;
    } catch (e) {
      return e.message;
    }
  };
  const cases = [
    [{ bypassCsp: 'yes' }, /^Failed to convert .* on NapiBrowserContextOptions\.bypassCsp$/],
    [{ acceptDownloads: 1, baseUrl: 2 }, /on NapiBrowserContextOptions\.acceptDownloads$/],
    [{ viewport: null }, /^Cannot convert undefined or null to object$/],
    [{ viewport: { width: 'x', height: 1 } }, / on NapiViewportSize\.width on NapiBrowserContextOptions\.viewport$/],
    [{ recordVideo: { dir: '/x', size: { width: 'x', height: 1 } } },
      / on VideoSizeJs\.width on RecordVideoOptionsJs\.size on NapiBrowserContextOptions\.recordVideo$/],
    [{ recordVideo: { dir: '/x', size: {} } },
      /^Missing field `width` on RecordVideoOptionsJs\.size on NapiBrowserContextOptions\.recordVideo$/],
    [{ geolocation: { latitude: 1 } }, /^Missing field `longitude` on NapiBrowserContextOptions\.geolocation$/],
    [{ extraHttpHeaders: { a: 'b', c: 1 } }, / on NapiBrowserContextOptions\.extraHttpHeaders$/],
    [{ permissions: ['geolocation', 3] }, / on NapiBrowserContextOptions\.permissions$/],
    [{ storageState: { cookies: [NaN] } }, / on NapiBrowserContextOptions\.storageState$/],
    [{ extraHttpHeaders: { a: 'b', c: undefined }, viewport: { width: -5, height: 600.9 }, disableViewport: false }, null],
  ];
  for (const [options, expected] of cases) {
    const message = read(options);
    if (expected === null) assert.strictEqual(message, null, JSON.stringify(options));
    else assert.match(String(message), expected, JSON.stringify(options));
  }
});

for (const browser of testBrowsers()) {
  test(`${browser}: context names count from 0 in a fresh process`, () => {
    const r = spawnSync(process.execPath, ['-e', `
      const k = require(${JSON.stringify(root)});
      (async () => {
        const b = await k[${JSON.stringify(browser)}]().launch();
        const [c0, c1] = [b.newContext(), b.newContext(null)];
        const names = b.contexts().map((c) => c.name);
        const error = await c0.pages().then(() => 'resolved', (e) => e.message);
        const browsers = [b.contexts()[1].browser(), c0.browser() && c0.browser().version === b.version];
        await b.close();
        process.stdout.write(JSON.stringify({ names, error, browsers, closed: c1.isClosed() }));
      })();
    `], { encoding: 'utf8', timeout: 60000 });
    assert.strictEqual(r.status, 0, r.stderr);
    assert.deepStrictEqual(JSON.parse(r.stdout), {
      names: ['default', 'context-0', 'context-1'],
      error: `invalid argument "context": 'context-0' not found in this instance`,
      browsers: [null, true],
      closed: true,
    });
  });

  test(`${browser}: the reason given to close is carried by the errors of later calls`, async () => {
    const b = await k[browser]().launch();
    const later = b.newContext();
    await b.close({ reason: 'done with it' });
    const closed = (reason) => ({ message: new RegExp(`has been closed: ${reason}$`) });
    await assert.rejects(later.newPage(), closed('done with it'));
    await assert.rejects(b.newPage(), closed('done with it'));
    // A close without a reason keeps the one given before; a new reason replaces it.
    await b.close();
    await assert.rejects(b.newPage(), closed('done with it'));
    await b.close({ reason: 'second thoughts' });
    await assert.rejects(b.newContext().newPage(), closed('second thoughts'));
  });

  test(`${browser}: page() and newPageWithUrl() open pages in the default context`, async (t) => {
    const server = await startServer({
      // The image never comes: the page's load never fires.
      hook: (req) => (req.path === '/held.png' ? new Promise(() => {}) : undefined),
      routes: { '/': { body: '<title>home</title>' }, '/held': { body: '<title>held</title><img src="/held.png">' } },
    });
    const b = await k[browser]().launch();
    t.after(async () => {
      await b.close();
      await server.close();
    });
    // Without pages, page() opens one; with pages, it gives the first.
    const first = await b.page();
    await first.goto(server.url('/'));
    const again = await b.page();
    assert.strictEqual(await again.title(), 'home');
    assert.strictEqual((await b.defaultContext().pages()).length, 1);

    assert.throws(() => b.newPageWithUrl(), { message: 'Failed to convert JavaScript value `Undefined` into string' });
    const loaded = await b.newPageWithUrl(server.url('/'));
    assert.strictEqual(loaded.url(), server.url('/'));
    assert.strictEqual(await loaded.title(), 'home');
    assert.strictEqual((await b.defaultContext().pages()).length, 2);

    // A load that never comes fails with the time-out text (a new page's
    // default of 30 s); the page stays open.
    const started = Date.now();
    const held = server.url('/held');
    await assert.rejects(b.newPageWithUrl(held), { message: `TimeoutError: Timeout 30000ms exceeded while navigating to ${held}` });
    assert.ok(Date.now() - started < 30000 + 15000, `rejected after ${Date.now() - started} ms`);
    const pages = await b.defaultContext().pages();
    assert.strictEqual(pages.length, 3);
    assert.strictEqual(await pages[2].evaluate(() => location.pathname), '/held');
  });

  test(`${browser}: browsers and contexts`, async (t) => {
    const server = await startServer({
      hook: (req) => (req.path === '/headers' ? { body: JSON.stringify(req.headers) } : undefined),
      routes: { '/': { body: '<title>t</title>' } },
    });
    const b = await k[browser]().launch();
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-ctx-test-'));
    t.after(async () => {
      await b.close();
      await server.close();
      fs.rmSync(tmp, { recursive: true, force: true });
    });

    await t.test('options reach the page', async () => {
      const stateFile = path.join(tmp, 'given.json');
      const origin = server.origin;
      const given = { cookies: [], origins: [{ origin, localStorage: [{ name: 'k', value: 'from-file' }] }] };
      fs.writeFileSync(stateFile, JSON.stringify(given));
      // Firefox has no command for the colour scheme: the page is refused, naming the option.
      const cases = [
        [{ viewport: { width: 640, height: 480 } }, 'innerWidth + "x" + innerHeight', '640x480'],
        [{ colorScheme: 'dark' }, 'matchMedia("(prefers-color-scheme: dark)").matches', true, FIREFOX_REFUSES.colorScheme],
        [{ colorScheme: 'null' }, 'matchMedia("(prefers-color-scheme: dark)").matches', false, FIREFOX_REFUSES.colorScheme],
        [{ locale: 'fr-FR' }, 'navigator.language', 'fr-FR'],
        [{ userAgent: 'kestrune-agent' }, 'navigator.userAgent', 'kestrune-agent'],
        [{ offline: true }, 'navigator.onLine', false],
        [{ geolocation: { latitude: 10, longitude: 20 }, permissions: ['geolocation'] },
          'new Promise((r) => navigator.geolocation.getCurrentPosition((p) => r([p.coords.latitude, p.coords.longitude]), (e) => r(e.message)))',
          [10, 20]],
        [{ storageState: stateFile }, 'localStorage.getItem("k")', 'from-file'],
        [{ storageState: { cookies: [], origins: [{ origin, localStorage: [{ name: 'k', value: 'inline' }] }] } },
          'localStorage.getItem("k")', 'inline'],
      ];
      for (const [options, expression, expected, firefoxRefusal] of cases) {
        const context = b.newContext(options);
        if (browser === 'firefox' && firefoxRefusal) {
          await assert.rejects(context.newPage(), { message: firefoxRefusal }, JSON.stringify(options));
          await context.close();
          continue;
        }
        const page = await context.newPage();
        if (!options.offline) await page.goto(server.url('/'));
        assert.deepStrictEqual(await page.evaluate(expression), expected, JSON.stringify(options));
        await context.close();
      }
      const context = b.newContext({ baseUrl: server.origin, extraHttpHeaders: { 'x-extra': 'one' } });
      const page = await context.newPage();
      const response = await page.goto('/headers');
      assert.strictEqual(response.status(), 200);
      assert.strictEqual(response.url(), server.url('/headers'));
      assert.strictEqual((await response.json())['x-extra'], 'one');
      await context.close();
    });

    await t.test('a storage state that cannot be used fails every page of its context', async () => {
      const notJson = path.join(tmp, 'not-json.json');
      fs.writeFileSync(notJson, 'cookies: none');
      const missing = path.join(tmp, 'missing.json');
      // A port nothing listens on: a web origin the page cannot reach.
      const closedPort = await new Promise((resolve) => {
        const probe = require('node:net').createServer().listen(0, '127.0.0.1', () => {
          const { port } = probe.address();
          probe.close(() => resolve(port));
        });
      });
      const cases = [
        [missing, `backend error: storageState: read ${missing}: No such file or directory`],
        [notJson, new RegExp(`^backend error: storageState: parse JSON from ${notJson}: .* at line 1 column \\d+$`)],
        [tmp, `backend error: storageState: read ${tmp}: Is a directory`],
      ];
      for (const [state, message] of cases) {
        const context = b.newContext({ storageState: state });
        for (const attempt of ['first', 'second']) {
          await assert.rejects(context.newPage(), typeof message === 'string' ? { message } : { message },
            `${state}, ${attempt} page`);
          assert.deepStrictEqual(await context.pages(), [], `${state}, ${attempt} page`);
        }
        await context.close();
      }
      // The library answers for the origin itself, so an origin without a
      // server still receives its entries; the page must really be there.
      const unreachable = `http://127.0.0.1:${closedPort}`;
      const context = b.newContext({
        storageState: { cookies: [], origins: [{ origin: unreachable, localStorage: [{ name: 'k', value: 'v' }] }] },
      });
      const page = await context.newPage();
      assert.strictEqual(await page.evaluate('location.href'), `${unreachable}/`);
      assert.strictEqual(await page.evaluate('localStorage.getItem("k")'), 'v');
      await context.close();
    });

    await t.test('lifetime: pages, closing, isConnected', async () => {
      const context = b.newContext();
      assert.strictEqual(context.isClosed(), false);
      const [p1, p2] = [await context.newPage(), await context.newPage()];
      assert.strictEqual((await context.pages()).length, 2);
      assert.notStrictEqual((await context.pages())[0], (await context.pages())[0]);
      await p2.close();
      assert.strictEqual((await context.pages()).length, 1);
      assert.strictEqual(context.setDefaultTimeout(NaN), undefined);
      assert.throws(() => context.setDefaultNavigationTimeout('10'), /into number/);
      await context.close();
      assert.strictEqual(context.isClosed(), true);
      assert.strictEqual(b.contexts().find((c) => c.name === context.name).isClosed(), true);
      await p1.close();
      assert.strictEqual(b.isConnected(), true);
      assert.throws(() => b.close({ reason: 5 }), / on BrowserCloseOptions\.reason$/);
    });

    await t.test('cookies', async () => {
      const context = b.newContext();
      const page = await context.newPage();
      await page.goto(server.url('/'));
      assert.throws(() => context.addCookies([{ name: 'a', value: '1', domain: 'x', secure: false, httpOnly: false }]),
        { message: 'Missing field `path`' });
      assert.throws(() => context.addCookies({}), { message: 'Failed to get Array length' });
      const cookie = (name, domain, extra = {}) => ({ name, value: 'v', domain, path: '/', secure: false, httpOnly: false, ...extra });
      await context.addCookies([cookie('a', '127.0.0.1'), cookie('b', '.example.test'), cookie('c', 'example.test', { sameSite: 'Lax' })]);
      const names = async () => (await context.cookies()).map((c) => c.name).sort();
      assert.deepStrictEqual(await names(), ['a', 'b', 'c']);
      const c = (await context.cookies()).find((x) => x.name === 'c');
      assert.strictEqual(c.sameSite, 'Lax');
      await context.clearCookies({ domain: 'example.test' });
      assert.deepStrictEqual(await names(), ['a', 'b']);
      await context.deleteCookie('b');
      assert.deepStrictEqual(await names(), ['a']);
      await context.clearCookies(null);
      assert.deepStrictEqual(await names(), []);
      await page.close();
      await assert.rejects(context.addCookies([cookie('d', 'x.test')]), { message: 'not connected' });
      await context.close();
    });

    await t.test('storage state: the file, its mode, its errors and a round trip', async () => {
      const empty = b.newContext();
      await (await empty.newPage()).close();
      const emptyFile = path.join(tmp, 'new', 'empty.json');
      assert.deepStrictEqual(await empty.storageState({ path: emptyFile }), { cookies: [], origins: [] });
      assert.strictEqual(fs.readFileSync(emptyFile, 'utf8'), '{\n  "cookies": [],\n  "origins": []\n}');
      assert.strictEqual(fs.statSync(emptyFile).mode & 0o777, 0o600);
      assert.throws(() => empty.storageState({ indexedDb: 'yes' }), / on NapiStorageStateOptions\.indexedDb$/);
      assert.throws(() => empty.storageState({ path: 5 }), / on NapiStorageStateOptions\.path$/);
      fs.writeFileSync(path.join(tmp, 'plain'), '');
      await assert.rejects(empty.storageState({ path: path.join(tmp, 'plain', 'x.json') }),
        { message: new RegExp(`^backend error: storageState: mkdir ${path.join(tmp, 'plain')}: `) });
      await empty.close();

      const context = b.newContext();
      const page = await context.newPage();
      await page.goto(server.url('/'));
      await page.evaluate('localStorage.setItem("line", "a\\nb")');
      await context.addCookies([{ name: 's', value: 'v', domain: '127.0.0.1', path: '/', secure: false, httpOnly: true, sameSite: 'Lax' }]);
      const file = path.join(tmp, 'state.json');
      const state = await context.storageState({ path: file, indexedDb: true });
      const expected = [
        '{', '  "cookies": [', '    {', '      "name": "s",', '      "value": "v",', '      "domain": "127.0.0.1",',
        '      "path": "/",', '      "secure": false,', '      "httpOnly": true,', '      "expires": -1,',
        '      "sameSite": "Lax"', '    }', '  ],', '  "origins": [', '    {', `      "origin": "${server.origin}",`,
        '      "localStorage": [', '        {', '          "name": "line",', '          "value": "a\\nb"', '        }',
        '      ]', '    }', '  ]', '}',
      ].join('\n');
      assert.strictEqual(fs.readFileSync(file, 'utf8'), expected);
      assert.strictEqual(fs.statSync(file).mode & 0o777, 0o600);
      assert.deepStrictEqual(state.origins, [{ origin: server.origin, localStorage: [{ name: 'line', value: 'a\nb' }] }]);
      await context.close();

      const again = b.newContext({ storageState: file });
      const copy = await again.newPage();
      await copy.goto(server.url('/'));
      assert.deepStrictEqual(await again.storageState(), state);
      await again.close();
    });

    await t.test('settings reach open pages, pages opened later and the server, also before the first page', async () => {
      const context = b.newContext();
      await context.setExtraHttpHeaders({ 'x-set': 'early' });
      await context.setOffline(true);
      const page = await context.newPage();
      assert.strictEqual(await page.evaluate('navigator.onLine'), false);
      await context.setOffline(false);
      assert.strictEqual(await page.evaluate('navigator.onLine'), true);
      const seen = async (p) => (await (await p.goto(server.url('/headers'))).json())['x-set'];
      assert.strictEqual(await seen(page), 'early');
      await context.setExtraHttpHeaders({ 'x-set': 'late' });
      assert.strictEqual(await seen(page), 'late');
      assert.strictEqual(await seen(await context.newPage()), 'late');
      await context.grantPermissions(['geolocation'], server.origin);
      await context.setGeolocation(1.5, 2.5);
      await context.clearPermissions();
      assert.throws(() => context.setGeolocation('1', 2), /into number/);
      assert.throws(() => context.setRecordVideo({}), { message: 'Missing field `dir`' });
      await context.setHTTPCredentials(null);
      await context.close();
    });

    await t.test('a setting the browser refuses is not kept: later pages and setters work', async () => {
      const refusals = [
        ['a latitude out of range', (c) => c.setGeolocation(200, 0), /geolocation: .*(Invalid geolocation|latitude)/],
        ['an unknown permission', (c) => c.grantPermissions(['no-such-permission']), /permissions: /],
      ];
      for (const [name, refused, message] of refusals) {
        const context = b.newContext();
        const page = await context.newPage();
        await assert.rejects(refused(context), { message }, name);
        await context.setOffline(true);
        await context.setExtraHttpHeaders({ 'x-set': 'after' });
        await context.setGeolocation(1.5, 2.5);
        const later = await context.newPage();
        assert.deepStrictEqual([await page.evaluate('navigator.onLine'), await later.evaluate('navigator.onLine')],
          [false, false], name);
        await context.setOffline(false);
        const seen = async (p) => (await (await p.goto(server.url('/headers'))).json())['x-set'];
        assert.deepStrictEqual([await seen(page), await seen(later)], ['after', 'after'], name);
        await context.close();
      }
    });

    await t.test('weberror events', async () => {
      const context = b.newContext();
      const page = await context.newPage();
      await page.goto(server.url('/'));
      await assert.rejects(context.waitForEvent('weberror', 100),
        { message: 'TimeoutError: Timeout 100ms exceeded while waiting for context event' });
      const heard = [];
      const id = context.on('weberror', (e) => heard.push(e));
      assert.strictEqual(typeof id, 'number');
      assert.throws(() => context.on('weberror', 42), /thread-safe function/);
      const waited = context.waitForEvent('weberror');
      await page.evaluate('setTimeout(() => { throw new TypeError("boom") }, 0)');
      const webError = await waited;
      const error = webError.error();
      assert.ok(error instanceof Error);
      assert.deepStrictEqual([error.name, error.message], ['TypeError', 'boom']);
      assert.strictEqual(typeof webError.page().evaluate, 'function');
      while (heard.length === 0) await new Promise((r) => setTimeout(r, 10));
      assert.strictEqual(heard[0].error().message, 'boom');
      context.off(id);
      assert.strictEqual(context.off(-1), undefined);
      const settled = assert.rejects(context.waitForEvent('weberror', 60000),
        { message: /^TargetClosedError: .*context event channel closed$/ });
      await context.close();
      await settled;
    });
  });
}
