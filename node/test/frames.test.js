'use strict';
// Frames in JavaScript: instances, the frame tree, builders, navigation, content,
// evaluation, waits and the actions and queries by selector.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { presentBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const k = require(path.join(__dirname, '..', '..'));

// Resolves once `check()` is true; the frame cache follows the page's events.
async function until(check, what) {
  const deadline = Date.now() + 10000;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`still waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

for (const browser of presentBrowsers(['chromium'])) {
  test(`${browser}: frames`, async (t) => {
    const server = await startServer({
      routes: {
        '/tree': { body: '<iframe name="a" src="/a"></iframe><iframe name="b" src="/leaf"></iframe>' },
        '/a': { body: '<iframe name="a1" src="/leaf"></iframe>' },
        '/leaf': { body: '<p>leaf</p>' },
      },
    });
    const b = await k.chromium().launch();
    t.after(async () => {
      await b.close();
      await server.close();
    });
    const context = b.newContext();

    await t.test('instances: no constructor, a new object per call', async () => {
      const page = await context.newPage();
      for (const C of [k.Frame, k.FrameLocator, k.Locator]) {
        assert.throws(() => new C(), { message: 'Class contains no `constructor`, can not new it!' });
      }
      const main = page.mainFrame();
      assert.ok(main instanceof k.Frame);
      assert.notStrictEqual(page.mainFrame(), main);
      assert.strictEqual(typeof main.url, 'function');
      assert.throws(() => k.Frame.prototype.url.call({}),
        { message: 'Failed to unwrap exclusive reference of `Frame` type from napi value' });
      await page.close();
    });

    await t.test('the frame tree of nested iframes', async () => {
      const page = await context.newPage();
      await page.goto(server.url('/tree'));
      const main = page.mainFrame();
      await until(() => main.childFrames().length === 2 && main.childFrames()[0].childFrames().length === 1,
        'three child frames');
      assert.strictEqual(main.isMainFrame(), true);
      assert.strictEqual(main.parentFrame(), null);
      assert.strictEqual(main.url(), server.url('/tree'));
      assert.strictEqual(main.isDetached(), false);
      assert.ok(main.page() instanceof k.Page);
      const [a, bFrame] = main.childFrames();
      await until(() => a.url() !== '' && bFrame.url() !== '', 'child URLs');
      assert.deepStrictEqual([a.name(), a.url(), a.isMainFrame()], ['a', server.url('/a'), false]);
      assert.deepStrictEqual([bFrame.name(), bFrame.url()], ['b', server.url('/leaf')]);
      const [a1] = a.childFrames();
      assert.strictEqual(a1.name(), 'a1');
      assert.strictEqual(a1.parentFrame().name(), 'a');
      assert.strictEqual(a1.parentFrame().parentFrame().isMainFrame(), true);
      assert.deepStrictEqual(a1.childFrames(), []);

      await page.evaluate('document.querySelector("iframe[name=b]").remove()');
      await until(() => bFrame.isDetached(), 'the removed frame to detach');
      assert.deepStrictEqual(main.childFrames().map((f) => f.name()), ['a']);
      assert.deepStrictEqual([bFrame.name(), bFrame.url(), bFrame.parentFrame().isMainFrame()],
        ['b', server.url('/leaf'), true]);
      await page.close();
    });
  });
}
