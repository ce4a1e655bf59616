'use strict';
// Frames in JavaScript: instances, the frame tree, builders, navigation, content,
// evaluation, waits and the actions and queries by selector.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { testBrowsers } = require('./support/browsers');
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

for (const browser of testBrowsers()) {
  test(`${browser}: frames`, async (t) => {
    // Resolvers of requests a test waits for, by path.
    const awaited = new Map();
    const server = await startServer({
      routes: {
        '/tree': { body: '<iframe name="a" src="/a"></iframe><iframe name="b" src="/leaf"></iframe>' },
        '/a': { body: '<iframe name="a1" src="/leaf"></iframe>' },
        '/leaf': { body: '<p>leaf</p>' },
        '/host': { body: '<!DOCTYPE html><html lang="en"><p id="main">main</p><iframe name="c" src="/leaf"></iframe></html>' },
        '/style.css': { body: 'p { color: rgb(1, 2, 3); }', headers: { 'content-type': 'text/css' } },
        '/script.js': { body: 'window.fromUrl = document.currentScript.type;', headers: { 'content-type': 'text/javascript' } },
      },
      hook: (request) => {
        const resolve = awaited.get(request.path);
        if (resolve) resolve(request);
      },
    });
    const requested = (p) => new Promise((resolve) => awaited.set(p, resolve));
    const b = await k[browser]().launch();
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
      // The cache follows the page's frame events: wait until it shows the whole tree.
      const describe = (f) => ({ name: f.name(), url: f.url(), children: f.childFrames().map(describe) });
      const leaf = (name) => ({ name, url: server.url('/leaf'), children: [] });
      const expected = { name: '', url: server.url('/tree'), children: [
        { name: 'a', url: server.url('/a'), children: [leaf('a1')] }, leaf('b')] };
      await until(() => JSON.stringify(describe(main)) === JSON.stringify(expected), 'the frame tree');
      assert.strictEqual(main.isMainFrame(), true);
      assert.strictEqual(main.parentFrame(), null);
      assert.strictEqual(main.isDetached(), false);
      assert.ok(main.page() instanceof k.Page);
      const [a, bFrame] = main.childFrames();
      assert.strictEqual(a.isMainFrame(), false);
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

    // A page with one child frame, its document loaded.
    async function hostPage() {
      const page = await context.newPage();
      await page.goto(server.url('/host'));
      const main = page.mainFrame();
      await until(() => main.childFrames().length === 1 && main.childFrames()[0].url() === server.url('/leaf'),
        'the child frame');
      const child = main.childFrames()[0];
      await child.waitForLoadState();
      return { page, main, child };
    }

    await t.test('goto: the main frame answers its response, a child frame null without splicing the URL', async () => {
      const { page, main, child } = await hostPage();
      const response = await main.goto(server.url('/leaf'), { waitUntil: 'commit' });
      assert.ok(response instanceof k.Response);
      assert.deepStrictEqual([response.status(), response.url()], [200, server.url('/leaf')]);
      await main.goto(server.url('/host'));
      await until(() => main.childFrames().length === 1 && main.childFrames()[0].url() === server.url('/leaf'),
        'the child frame again');
      const frame = main.childFrames()[0];
      await frame.waitForLoadState();
      for (const url of ["/it's", "x\\';window.top.pwned=1;//"]) {
        const expected = new URL(url, server.url('/leaf')).pathname;
        const seen = requested(expected);
        assert.strictEqual(await frame.goto(url), null);
        assert.strictEqual((await seen).path, expected);
        // The next location is set in the new document.
        await until(() => new URL(frame.url()).pathname === expected, 'the child frame to navigate');
        await frame.waitForLoadState();
      }
      assert.strictEqual(await page.evaluate('typeof window.pwned'), 'undefined');
      assert.strictEqual(await frame.evaluate('typeof window.top.pwned'), 'undefined');
      await page.close();
    });

    await t.test('setContent writes a child frame\'s whole document and leaves the main one alone', async () => {
      const { page, main, child } = await hostPage();
      const before = await main.content();
      await child.setContent('<!DOCTYPE html><html lang="de"><body><script>window.ran = 1</script>' +
        "<textarea>it's \\ </script></textarea></body></html>");
      assert.deepStrictEqual(
        await child.evaluate('[document.compatMode, document.documentElement.lang, window.ran, document.querySelector("textarea").value]'),
        ['CSS1Compat', 'de', 1, "it's \\ </script>"]);
      assert.strictEqual(await main.content(), before);
      assert.strictEqual(await main.title(), '');
      await child.setContent('<title>it\'s</title>');
      assert.strictEqual(await child.title(), "it's");
      assert.match(await child.content(), /^<html><head><title>it's<\/title><\/head><body><\/body><\/html>$/);
      await main.setContent('<p>new main</p>');
      assert.strictEqual(await page.evaluate('document.body.textContent'), 'new main');
      await page.close();
    });

    await t.test('style and script tags by url, by content, and with neither', async () => {
      const { page, main, child } = await hostPage();
      await child.addStyleTag(server.url('/style.css'));
      assert.strictEqual(await child.evaluate('getComputedStyle(document.querySelector("p")).color'), 'rgb(1, 2, 3)');
      await child.addStyleTag(undefined, 'p { color: rgb(4, 5, 6); }');
      assert.strictEqual(await child.evaluate('getComputedStyle(document.querySelector("p")).color'), 'rgb(4, 5, 6)');
      await child.addScriptTag(server.url('/script.js'), 'window.ignored = 1', 'text/javascript');
      const data = "it's \\ ` \n \u2028 </script>";
      await child.addScriptTag(null, data, 'text/x-data');
      assert.strictEqual(await child.evaluate('document.querySelector("script[type=\'text/x-data\']").text'), data);
      await child.addScriptTag(null, "window.plain = document.currentScript.type");
      assert.deepStrictEqual(await child.evaluate('[window.fromUrl, window.ignored, window.plain]'),
        ['text/javascript', undefined, 'text/javascript']);
      assert.strictEqual(await main.evaluate('typeof window.fromUrl'), 'undefined');
      await assert.rejects(child.addStyleTag(server.url('/missing.css')), { message: /Failed/ });
      await assert.rejects(child.addScriptTag(server.url('/missing.js')), { message: /Failed/ });
      const neither = { message: 'invalid argument "url-or-content": Provide either \'url\' or \'content\'' };
      await assert.rejects(child.addStyleTag(), neither);
      await assert.rejects(child.addScriptTag(null, undefined, 'module'), neither);
      assert.throws(() => child.addStyleTag({ content: 'p {}' }), /string/i);
      await page.close();
    });

    await t.test('actions and queries by selector act in their own frame only', async () => {
      const { page, main, child } = await hostPage();
      await child.setContent(`<input id="t"><input type="checkbox" id="c">
        <select id="s"><option value="a">A</option><option value="b">B</option></select>
        <button id="b" onclick="window.clicks = (window.clicks || 0) + 1" ondblclick="window.dbl = 1"
          onmouseover="window.hovered = 1">b</button>
        <p id="p" title="it's \\" onclick="window.dispatched = event.type">para <span>x</span></p>
        <input id="ro" readonly value="v"><input id="f" type="file">`);
      const q = (selector) => `document.querySelector("${selector}")`;
      // [action, its answer, a probe of the frame afterwards, the probe's value]
      const steps = [
        [() => child.fill('#t', 'hello', { timeout: 1500.9 }), undefined, `${q('#t')}.value`, 'hello'],
        [() => child.type('#t', '!', null), undefined, `${q('#t')}.value`, 'hello!'],
        [() => child.press('#t', 'Backspace', { delay: -5 }), undefined, `${q('#t')}.value`, 'hello'],
        [() => child.hover('#b', { modifiers: ['Shift'] }), undefined, 'window.hovered', 1],
        [() => child.check('#c'), undefined, `${q('#c')}.checked`, true],
        [() => child.uncheck('#c', undefined), undefined, `${q('#c')}.checked`, false],
        [() => child.setChecked('#c', true, { timeout: -5 }), undefined, `${q('#c')}.checked`, true],
        [() => child.click('#b', { button: 'middle' }), undefined, 'window.clicks ?? 0', 0],
        [() => child.click('#b'), undefined, 'window.clicks', 1],
        [() => child.dblclick('#b'), undefined, '[window.clicks, window.dbl]', [3, 1]],
        [() => child.focus('#t', 'ignored'), undefined, 'document.activeElement.id', 't'],
        [() => child.dispatchEvent('#p', 'click', null), undefined, 'window.dispatched', 'click'],
        [() => child.selectOption('#s', 'b'), ['b'], `${q('#s')}.value`, 'b'],
        [() => child.setInputFiles('#f', { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('x') }), undefined,
          `Array.from(${q('#f')}.files).map((f) => f.name)`, ['a.txt']],
        [() => child.dragAndDrop('#b', '#t', { trial: true }), undefined, 'window.clicks', 3],
      ];
      for (const [action, answer, probe, expected] of steps) {
        assert.deepStrictEqual(await action(), answer, String(action));
        assert.deepStrictEqual(await child.evaluate(probe), expected, String(action));
      }
      const queries = [
        [() => child.textContent('#p'), 'para x'],
        [() => child.innerHTML('#p'), 'para <span>x</span>'],
        [() => child.innerText('#p'), 'para x'],
        [() => child.inputValue('#ro'), 'v'],
        [() => child.getAttribute('#p', 'title', 'ignored'), "it's \\"],
        [() => child.isChecked('#c'), true],
        [() => child.isEnabled('#t'), true],
        [() => child.isDisabled('#t'), false],
        [() => child.isEditable('#ro'), false],
        [() => child.isEditable('#t'), true],
        [() => child.isVisible('#p'), true],
        [() => child.isHidden('#p'), false],
        // The main frame's element is not found from the child frame.
        [() => child.textContent('#main'), null],
        [() => child.innerText('#main'), ''],
        [() => child.getAttribute('#main', 'id'), null],
        [() => child.isVisible('#main'), false],
        [() => child.isHidden('#main'), true],
        [() => main.textContent('#main'), 'main'],
      ];
      for (const [query, expected] of queries) assert.deepStrictEqual(await query(), expected, String(query));
      assert.strictEqual(await main.evaluate('window.clicks'), undefined);

      await assert.rejects(child.click('#main', { timeout: 1500.9 }), { message: /^TimeoutError: Timeout 1500ms exceeded/ });
      await assert.rejects(child.dblclick('#b', { button: 'wheel' }), { message: 'Unknown mouse button: wheel' });
      await assert.rejects(child.hover('#b', { modifiers: ['Hyper'] }), { message: 'Unknown modifier: Hyper' });
      await assert.rejects(child.dragAndDrop('input', '#b', { trial: true }),
        { message: 'strict mode violation: selector "input" resolved to 4 elements' });
      await child.dragAndDrop('input', '#b', { trial: true, strict: false });
      assert.deepStrictEqual(await child.evaluate('[window.clicks, window.dbl]'), [3, 1]);
      // A time-out of -5 waits without limit: the element may come later.
      const late = child.fill('#late', 'x', { timeout: -5 });
      await child.evaluate('document.body.append(Object.assign(document.createElement("input"), { id: "late" }))');
      await late;
      assert.strictEqual(await child.inputValue('#late'), 'x');

      assert.throws(() => child.setChecked('#c', 'x'), /boolean/i);
      assert.throws(() => child.setInputFiles('#f', 7),
        { message: 'setInputFiles expects string | string[] | FilePayload | FilePayload[], got Number' });
      assert.throws(() => child.click(), /string/i);
      assert.throws(() => child.selectOption('#s', 5), { message: 'selectOption expects string | string[] | object | object[], got Number' });
      assert.throws(() => child.fill('#t', 'x', { timeout: 'soon' }), / on FillOptions\.timeout$/);
      assert.throws(() => k.Frame.prototype.click.call({}, '#b'),
        { message: 'Failed to unwrap exclusive reference of `Frame` type from napi value' });
      await page.close();
    });
  });
}
