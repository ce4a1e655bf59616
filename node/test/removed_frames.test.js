'use strict';
// A frame whose iframe is removed from its page is detached: every call on it, on its
// locators and on its element handles fails at once with one error, the waits already under
// way on it included, while the page and its other frames go on.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const k = require(path.join(__dirname, '..', '..'));

const DETACHED = 'TargetClosedError: Target page, context or browser has been closed: frame was detached';
// Generous: these calls used to wait 30 s or more.
const PROMPTLY_MS = 5000;

// What `promise` settles with, and the milliseconds it took from `since()`.
async function settled(promise, since) {
  const outcome = await promise.then((value) => ({ value }), (error) => ({ error }));
  return { ...outcome, elapsed: Date.now() - since() };
}

// Resolves once `check()` is true; the frame cache follows the page's events.
async function until(check, what) {
  const deadline = Date.now() + 20000;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`still waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

function assertDetached(r, name) {
  assert.ok(r.error, `${name} resolved with ${JSON.stringify(r.value)}`);
  assert.strictEqual(r.error.message, DETACHED, name);
  assert.ok(r.elapsed < PROMPTLY_MS, `${name} rejected after ${r.elapsed} ms`);
}

const HOST = '<title>host</title><p id="main">main</p>' +
  '<iframe name="gone" src="/child"></iframe><iframe name="kept" src="/kept"></iframe>';
const CHILD = '<title>child</title><p id="p">in the frame</p>';
const KEPT = '<title>kept</title><button id="q" onclick="this.textContent = \'clicked\'">q</button>';

for (const browser of testBrowsers()) {
  test(`${browser}: a removed frame is detached`, async (t) => {
    // Resolvers of requests a test waits for, by path.
    const awaited = new Map();
    const server = await startServer({
      routes: { '/host': { body: HOST }, '/child': { body: CHILD }, '/kept': { body: KEPT } },
      hook: async (request, res) => {
        const resolve = awaited.get(request.path);
        if (resolve) resolve(request);
        // The document of /loading never ends: it stays in the ready state "loading".
        if (request.path === '/loading') {
          res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
          res.write('<title>loading</title><p id="p">loading</p>');
          await new Promise(() => {});
        }
        return undefined;
      },
    });
    const requested = (p) => new Promise((resolve) => awaited.set(p, resolve));
    const b = await k[browser]().launch();
    t.after(async () => {
      await b.close();
      await server.close();
    });

    await t.test('every call on it, its locators and its element handles fails at once', async () => {
      const page = await b.newPage();
      await page.goto(server.url('/host'));
      await until(() => page.frame('gone') && page.frame('kept'), 'both child frames');
      const gone = page.frame('gone');
      const kept = page.frame('kept');
      await gone.waitForLoadState();
      await kept.waitForLoadState();
      const handle = await gone.locator('#p').elementHandle();
      assert.strictEqual(await handle.textContent(), 'in the frame');

      await page.evaluate('document.querySelector("iframe[name=gone]").remove()');
      await until(() => gone.isDetached(), 'the removed frame to detach');
      const calls = [
        ['frame.evaluate', () => gone.evaluate('1')],
        ['frame.title', () => gone.title()],
        ['frame.goto', () => gone.goto(server.url('/kept'))],
        ['frame.content', () => gone.content()],
        ["frame.textContent('#p')", () => gone.textContent('#p')],
        ["frame.click('#p')", () => gone.click('#p')],
        ["frame.locator('#p').isVisible()", () => gone.locator('#p').isVisible()],
        ["frame.locator('#p').click()", () => gone.locator('#p').click()],
        ["frame.locator('#p').waitFor()", () => gone.locator('#p').waitFor()],
        ['frame.waitForLoadState()', () => gone.waitForLoadState()],
        ['elementHandle.textContent()', () => handle.textContent()],
        ['elementHandle.click()', () => handle.click()],
      ];
      for (const [name, call] of calls) {
        const started = Date.now();
        assertDetached(await settled(call(), () => started), name);
      }

      // The page and its other frame go on; the main frame is never detached.
      assert.strictEqual(page.mainFrame().isDetached(), false);
      assert.deepStrictEqual(page.mainFrame().childFrames().map((f) => f.name()), ['kept']);
      assert.strictEqual(await page.title(), 'host');
      assert.strictEqual(await page.locator('#main').textContent(), 'main');
      assert.strictEqual(await kept.title(), 'kept');
      await kept.locator('#q').click();
      assert.strictEqual(await kept.textContent('#q'), 'clicked');
      await page.close();
    });

    await t.test('the waits under way on it end when its iframe is removed', async () => {
      const page = await b.newPage();
      await page.goto(server.url('/host'));
      const loading = requested('/loading');
      await page.evaluate('document.querySelector("iframe[name=gone]").src = "/loading"');
      await loading;
      const url = server.url('/loading');
      await until(() => page.frame('gone')?.url() === url, 'the frame to commit its loading document');
      const gone = page.frame('gone');
      let removedAt = 0;
      const since = () => removedAt;
      // Each call waits: for the element, or for a document that never finishes loading.
      const calls = [
        ["frame.click('#never')", gone.click('#never')],
        ["frame.locator('#never').waitFor()", gone.locator('#never').waitFor()],
        ["frame.waitForSelector('#never')", gone.waitForSelector('#never')],
        ['frame.waitForLoadState()', gone.waitForLoadState()],
      ].map(([name, call]) => [name, settled(call, since)]);
      let early = null;
      for (const [name, outcome] of calls) outcome.then((r) => { if (removedAt === 0) early ??= `${name}: ${r.error?.message}`; });
      // One round trip on the page: the calls are under way, none has settled.
      assert.strictEqual(await page.evaluate('1'), 1);
      assert.strictEqual(early, null, 'a call settled before the removal');
      removedAt = Date.now();
      await page.evaluate('document.querySelector("iframe[name=gone]").remove()');
      for (const [name, outcome] of calls) assertDetached(await outcome, name);
      assert.strictEqual(gone.isDetached(), true);
      assert.strictEqual(await page.frame('kept').title(), 'kept');
      await page.close();
    });
  });
}
