'use strict';
// Closed browser contexts and persistent contexts. Once a context is closed (by its own
// close, by its browser's close or because the browser went away) every asynchronous
// method refuses with the closed-target error and leaves nothing behind; a persistent
// context lists the pages its browser opened from the start.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { FIREFOX_REFUSES, testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const k = require(path.join(__dirname, '..', '..'));

const CLOSED = 'TargetClosedError: Target page, context or browser has been closed';

// The members that only read or change what the handle itself holds; every other
// member but close() asks the browser and has its call in `contextCalls`.
const HANDLE_ONLY = ['browser', 'isClosed', 'name', 'off', 'on', 'once', 'setDefaultNavigationTimeout',
  'setDefaultTimeout'];

const cookie = (name) => ({ name, value: 'v', domain: '127.0.0.1', path: '/', secure: false, httpOnly: false });

// Each asynchronous member with arguments an open context takes. The files named are
// missing: a closed context refuses before it would read or write them.
function contextCalls(tmp) {
  return {
    addCookies: (c) => c.addCookies([cookie('leaked')]),
    addInitScript: (c) => c.addInitScript({ path: path.join(tmp, 'missing.js') }),
    clearCookies: (c) => c.clearCookies(),
    clearPermissions: (c) => c.clearPermissions(),
    cookies: (c) => c.cookies(),
    deleteCookie: (c) => c.deleteCookie('leaked'),
    exposeBinding: (c) => c.exposeBinding('boundOnClosed', () => 1),
    exposeFunction: (c) => c.exposeFunction('exposedOnClosed', () => 1),
    grantPermissions: (c) => c.grantPermissions(['geolocation']),
    newPage: (c) => c.newPage(),
    pages: (c) => c.pages(),
    route: (c) => c.route('**/*', (r) => r.continue()),
    routeFromHAR: (c) => c.routeFromHAR(path.join(tmp, 'missing.har')),
    setExtraHttpHeaders: (c) => c.setExtraHttpHeaders({ 'x-closed': '1' }),
    setGeolocation: (c) => c.setGeolocation(1, 2),
    setHTTPCredentials: (c) => c.setHTTPCredentials({ username: 'u', password: 'p' }),
    setOffline: (c) => c.setOffline(true),
    setRecordVideo: (c) => c.setRecordVideo({ dir: path.join(tmp, 'video') }),
    storageState: (c) => c.storageState({ path: path.join(tmp, 'state.json') }),
    unroute: (c) => c.unroute('**/*'),
    waitForEvent: (c) => c.waitForEvent('weberror', 60000),
  };
}

test('the table of closed-context calls names every member that asks the browser', () => {
  const members = Object.getOwnPropertyNames(k.BrowserContext.prototype)
    .filter((n) => n !== 'constructor' && n !== 'close' && !HANDLE_ONLY.includes(n));
  assert.deepStrictEqual(members.sort(), Object.keys(contextCalls('/')).sort());
});

// Every call of the table rejects with `message`, each long before its own time-out
// (the wait for an event is given a minute), and nothing it names is written.
async function assertRefusesEverything(context, tmp, message, label) {
  for (const [name, call] of Object.entries(contextCalls(tmp))) {
    const started = Date.now();
    await assert.rejects(() => call(context), (e) => {
      assert.strictEqual(e.message, message, `${label}: ${name}`);
      return true;
    });
    assert.ok(Date.now() - started < 30000, `${label}: ${name} refused at once`);
  }
  assert.deepStrictEqual(fs.readdirSync(tmp), [], `${label}: nothing written`);
  // Closing again is fine.
  assert.strictEqual(await context.close(), undefined, label);
  assert.strictEqual(context.isClosed(), true, label);
}

function tempFolder(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The browser process this process started with `dir` as its profile.
function browserProcessOf(dir) {
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid !== process.pid) continue;
      if (fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').some((arg) => arg.includes(dir))) return Number(pid);
    } catch { /* ended meanwhile */ }
  }
  return null;
}

for (const browser of testBrowsers()) {
  test(`${browser}: a context closed by its own close refuses every call and keeps nothing`, async (t) => {
    const server = await startServer({ routes: { '/': { body: '<title>t</title>' } } });
    const b = await k[browser]().launch();
    t.after(async () => {
      await b.close();
      await server.close();
    });
    const tmp = tempFolder(t, 'kestrune-closed-');

    const used = b.newContext();
    const page = await used.newPage();
    await page.goto(server.url('/'));
    await used.close();
    await assertRefusesEverything(used, tmp, CLOSED, 'a context that had a page');
    // The handle the browser lists for it reads the same state.
    await assertRefusesEverything(b.contexts().find((c) => c.name === used.name), tmp, CLOSED, 'its listed handle');

    const declared = b.newContext();
    await declared.close();
    await assertRefusesEverything(declared, tmp, CLOSED, 'a context closed before its first page');

    // The browser goes on, and the cookie given to the closed contexts reached no one.
    assert.strictEqual(b.isConnected(), true);
    const fresh = b.newContext();
    const again = await fresh.newPage();
    await again.goto(server.url('/'));
    assert.deepStrictEqual([await fresh.cookies(), await again.evaluate('document.cookie')], [[], '']);
    await fresh.close();
  });

  test(`${browser}: the contexts of a closed browser refuse every call with the close's reason`, async (t) => {
    const server = await startServer({ routes: { '/': { body: '<title>t</title>' } } });
    t.after(() => server.close());
    const tmp = tempFolder(t, 'kestrune-closed-');
    const b = await k[browser]().launch();
    t.after(() => b.close());
    const used = b.newContext();
    await (await used.newPage()).goto(server.url('/'));
    const declared = b.newContext();
    await b.close({ reason: 'finished here' });
    const message = `${CLOSED}: finished here`;
    for (const [label, context] of [['a context with a page', used], ['a declared context', declared],
      ['the default context', b.defaultContext()], ['a listed handle', b.contexts()[1]]]) {
      await assertRefusesEverything(context, tmp, message, label);
    }
  });

  test(`${browser}: a closed persistent context refuses every call and its profile keeps nothing of them`, async (t) => {
    const server = await startServer({ routes: { '/': { body: '<title>t</title>' } } });
    t.after(() => server.close());
    const tmp = tempFolder(t, 'kestrune-closed-');
    const dir = tempFolder(t, 'kestrune-persistent-');
    const first = await k[browser]().launchPersistentContext(dir, { headless: true });
    try {
      await (await first.newPage()).goto(server.url('/'));
    } finally {
      await first.close();
    }
    await assertRefusesEverything(first, tmp, CLOSED, 'a closed persistent context');

    const second = await k[browser]().launchPersistentContext(dir, { headless: true });
    try {
      const page = await second.newPage();
      await page.goto(server.url('/'));
      assert.deepStrictEqual([await second.cookies(), await page.evaluate('document.cookie')], [[], '']);
    } finally {
      await second.close();
    }
  });

  test(`${browser}: a context whose browser went away refuses every call`, async (t) => {
    const tmp = tempFolder(t, 'kestrune-closed-');
    const dir = tempFolder(t, 'kestrune-persistent-');
    const context = await k[browser]().launchPersistentContext(dir, { headless: true });
    const b = context.browser();
    try {
      const pid = browserProcessOf(dir);
      assert.ok(pid, 'the browser process is found by its profile');
      // The wait ends once the connection's end is noticed.
      const ended = assert.rejects(context.waitForEvent('weberror', 60000), { message: /context event channel closed$/ });
      process.kill(pid, 'SIGKILL');
      await ended;
      assert.strictEqual(b.isConnected(), false);
      await assertRefusesEverything(context, tmp, CLOSED, 'a context of a killed browser');
    } finally {
      // What is left of the browser goes before its profile folder does.
      await b.close();
    }
  });

  test(`${browser}: a persistent context lists the pages its browser opened from the start`, async (t) => {
    const server = await startServer({ routes: { '/': { body: '<title>t</title>' } } });
    t.after(() => server.close());
    const dir = tempFolder(t, 'kestrune-persistent-');
    const context = await k[browser]().launchPersistentContext(dir,
      { headless: true, viewport: { width: 500, height: 400 }, locale: 'de-DE' });
    try {
      // Chromium is started without a window; Firefox opens its first tab.
      const opened = await context.pages();
      assert.strictEqual(opened.length, browser === 'firefox' ? 1 : 0);
      const shows = '[document.title, innerWidth, innerHeight, navigator.language, document.cookie]';
      await context.addCookies([cookie('early')]);
      for (const page of opened) {
        await page.goto(server.url('/'));
        assert.deepStrictEqual(await page.evaluate(shows), ['t', 500, 400, 'de-DE', 'early=v']);
        // The page's errors are the context's.
        const heard = context.waitForEvent('weberror', 60000);
        heard.catch(() => {});
        await page.evaluate('setTimeout(() => { throw new Error("from the first tab") }, 0)');
        assert.strictEqual((await heard).error().message, 'from the first tab');
      }
      const added = await context.newPage();
      await added.goto(server.url('/'));
      assert.deepStrictEqual(await added.evaluate(shows), ['t', 500, 400, 'de-DE', 'early=v']);
      // Each page is listed once, the adopted ones first.
      assert.deepStrictEqual((await context.pages()).map((p) => p.url()),
        [...opened.map(() => server.url('/')), server.url('/')]);
      await added.close();
      assert.strictEqual((await context.pages()).length, opened.length);
    } finally {
      // The browser goes before its profile folder does.
      await context.close();
    }
  });

  if (browser === 'firefox') {
    test('firefox: a persistent launch with an option its first tab refuses fails and leaves no browser', async (t) => {
      const dir = tempFolder(t, 'kestrune-persistent-');
      await assert.rejects(k.firefox().launchPersistentContext(dir, { headless: true, colorScheme: 'dark' }),
        { message: FIREFOX_REFUSES.colorScheme });
      assert.strictEqual(browserProcessOf(dir), null);
    });
  }
}
