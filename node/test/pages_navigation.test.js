'use strict';
// Pages in JavaScript: what a page is and where it stands (URL, title, frames, context,
// metrics), navigation and history, evaluation, init scripts and added script and style
// elements.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { FIREFOX_REFUSES, testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const k = require(path.join(__dirname, '..', '..'));

// Resolves once `check()` is true; the frame cache follows the page's events.
async function until(check, what) {
  const deadline = Date.now() + 10000;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`still waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

for (const browser of testBrowsers()) {
  test(`${browser}: page identity, navigation and scripts`, async (t) => {
    // Answers of held requests, released by the test.
    const held = [];
    const server = await startServer({
      routes: {
        '/a': { body: '<title>A</title><p>a</p>' },
        '/b': { body: '<title>B</title><p>b</p>' },
        '/frames': {
          body: `<iframe name="x" src="/a"></iframe><iframe name="x" src="/b"></iframe>
            <iframe name="" src="/b?empty"></iframe>`,
        },
        '/script.js': { body: 'window.fromUrl = document.currentScript.type;', headers: { 'content-type': 'text/javascript' } },
        '/style.css': { body: 'p { color: rgb(1, 2, 3); }', headers: { 'content-type': 'text/css' } },
      },
      hook: (request) => {
        // A new image URL for every page, so that no cache answers it.
        if (request.path === '/held') return { body: `<title>held</title><img src="/held.png?${encodeURIComponent(request.url)}">` };
        if (request.path !== '/held.png') return undefined;
        return new Promise((resolve) => held.push(() => resolve({ body: '', headers: { 'content-type': 'image/png' } })));
      },
    });
    const b = await k[browser]().launch();
    t.after(async () => {
      for (const release of held.splice(0)) release();
      await b.close();
      await server.close();
    });
    const context = b.newContext();
    const page = await context.newPage();

    await t.test('identity: URL, title, context, metrics', async () => {
      const fresh = await context.newPage();
      assert.ok(['', 'about:blank'].includes(fresh.url()), fresh.url());
      await fresh.goto(server.url('/a'));
      assert.strictEqual(fresh.url(), server.url('/a'));
      assert.strictEqual(await fresh.title(), 'A');
      const html = await fresh.content();
      assert.match(html, /^<html>.*<title>A<\/title>.*<\/html>$/s);
      const c1 = fresh.context();
      const c2 = fresh.context();
      assert.ok(c1 instanceof k.BrowserContext);
      assert.notStrictEqual(c1, c2);
      if (browser === 'firefox') {
        await assert.rejects(fresh.metrics(), { message: FIREFOX_REFUSES.metrics });
      } else {
        const metrics = await fresh.metrics();
        assert.ok(Array.isArray(metrics) && metrics.length > 0);
        for (const m of metrics) {
          assert.deepStrictEqual(Object.keys(m), ['name', 'value']);
          assert.strictEqual(typeof m.name, 'string');
          assert.strictEqual(typeof m.value, 'number');
        }
      }
      await fresh.close();
    });

    await t.test('frames by name and URL; detached frames skipped', async () => {
      await page.goto(server.url('/frames'));
      const seen = () => JSON.stringify(page.frames().map((f) => [f.name(), f.url()]));
      const expected = JSON.stringify([['', server.url('/frames')], ['x', server.url('/a')], ['x', server.url('/b')],
        ['', server.url('/b?empty')]]);
      await until(() => seen() === expected, 'the four frames');
      assert.ok(page.frames()[0].isMainFrame());
      const cases = [
        // [argument, expected URL of the frame found, or null]
        ['x', server.url('/a')],
        [{ name: 'x' }, server.url('/a')],
        [{ name: 'x', url: server.url('/b') }, server.url('/b')],
        [{ url: server.url('/b?empty') }, server.url('/b?empty')],
        // The empty name is a name like any other; an empty bag asks for nothing.
        ['', server.url('/frames')],
        [{}, null],
        [{ name: '', url: '' }, null],
        ['y', null],
        [{ name: 'x', url: server.url('/b?empty') }, null],
      ];
      for (const [arg, url] of cases) {
        const frame = page.frame(arg);
        if (url === null) assert.strictEqual(frame, null, JSON.stringify(arg));
        else assert.strictEqual(frame.url(), url, JSON.stringify(arg));
      }
      for (const bad of [5, null, undefined]) {
        assert.throws(() => page.frame(bad), { message: 'Value is none of these types `String`, `FrameSelectorBag`, ' });
      }
      assert.throws(() => page.frame({ name: 5 }), / on FrameSelectorBag\.name$/);

      await page.evaluate('document.querySelector("iframe").remove()');
      await until(() => page.frame('x') && page.frame('x').url() === server.url('/b'), 'the first frame detached');
      assert.strictEqual(page.frames().length, 3);
    });

    await t.test('navigation and history give a Response or null', async () => {
      const first = await page.goto(server.url('/a'));
      assert.ok(first instanceof k.Response);
      assert.strictEqual(first.url(), server.url('/a'));
      assert.strictEqual(first.status(), 200);
      await page.goto(server.url('/b'), null);
      const steps = [
        [() => page.goBack(), server.url('/a')],
        [() => page.goForward({ timeout: 5000.9 }), server.url('/b')],
        [() => page.reload({ referer: 'http://ignored/', waitUntil: 'load' }), server.url('/b')],
        [() => page.goBack({ waitUntil: 'networkidle' }), server.url('/a')],
      ];
      for (const [step, url] of steps) {
        const response = await step();
        assert.ok(response instanceof k.Response, String(step));
        assert.strictEqual(response.url(), url, String(step));
        assert.strictEqual(page.url(), url, String(step));
      }
      // With no entry to step to, Chromium stays and answers null; Firefox
      // refuses the step and its answer is the error.
      const fresh = await context.newPage();
      for (const step of [() => fresh.goBack(), () => fresh.goForward()]) {
        if (browser === 'firefox') {
          await assert.rejects(step(), { message: /BiDi error 'no such history entry'/ }, String(step));
        } else {
          assert.strictEqual(await step(), null, String(step));
        }
      }
      await fresh.close();

      assert.throws(() => page.goto(5), /string/i);
      assert.throws(() => page.reload({ waitUntil: 5 }), / on GotoOptions\.waitUntil$/);
      assert.throws(() => page.goBack({ timeout: 'x' }), / on GotoOptions\.timeout$/);
    });

    await t.test('"commit" and "domcontentloaded" return before a held image', async () => {
      for (const waitUntil of ['commit', 'domcontentloaded']) {
        const response = await page.goto(server.url(`/held?${waitUntil}`), { waitUntil });
        assert.ok(response instanceof k.Response, waitUntil);
        await until(() => held.length === 1, 'the image request');
        assert.strictEqual(await page.evaluate('document.readyState === "complete"'), false, waitUntil);
        held.shift()();
        await until(() => page.evaluate('document.readyState === "complete"'), 'the load');
      }
    });

    await t.test('evaluation', async () => {
      await page.goto(server.url('/a'));
      const cases = [
        [() => page.evaluate('1 + 2'), 3],
        [() => page.evaluate('1 + 2', 40), 3],
        [() => page.evaluate(() => 1 + 2), 3],
        [() => page.evaluate((x) => x + 1, 41), 42],
        // A string holding a function's source is an expression: the function is not called.
        [() => page.evaluate('window.__called = false; () => { window.__called = true; }').then(() => page.evaluate('window.__called')), false],
        [() => page.evaluate((x) => x === undefined, null), true],
        [() => page.evaluate((x) => x === undefined, undefined), true],
        [() => page.evaluate((x) => x === undefined), true],
        [() => page.evaluate((o) => Object.keys(o).join(), { b: 1, a: 2 }), 'a,b'],
        [() => page.evaluate(() => Promise.resolve({ n: [1, 'two', null] })), { n: [1, 'two', null] }],
      ];
      for (const [run, expected] of cases) assert.deepStrictEqual(await run(), expected, String(run));
      // Many at once while the page logs: every call settles with its own value, the
      // failing one with its own error.
      const many = await Promise.allSettled(Array.from({ length: 200 }, (_, i) =>
        page.evaluate((n) => { console.log(n); if (n === 77) throw new Error(`no ${n}`); return n * 2; }, i)));
      assert.deepStrictEqual(many.map((r) => r.value ?? r.reason.message.match(/no \d+/)[0]),
        Array.from({ length: 200 }, (_, i) => (i === 77 ? 'no 77' : i * 2)));
      assert.throws(() => page.evaluate((x) => x, NaN), /./);
      assert.throws(() => page.evaluate((x) => x, [undefined]), /./);
      await assert.rejects(page.evaluate(() => { throw new Error('boom'); }), /boom/);
      // A node comes back as its description, never as a handle.
      assert.strictEqual(await page.evaluate(() => document.body), 'ref: <Node>');
      const handle = await page.evaluateHandle('document.body');
      assert.ok(handle instanceof k.JsHandle);
      assert.ok(!(handle instanceof k.ElementHandle));
      assert.ok((await page.evaluateHandle(() => 5)) instanceof k.JsHandle);
    });

    await t.test('init scripts', async () => {
      const fresh = await context.newPage();
      const script = await fresh.addInitScript((n) => { window.__init = n; }, 5);
      assert.ok(script instanceof k.Disposable);
      await fresh.addInitScript({ content: 'window.__content = "c";' });
      await fresh.goto(server.url('/a'));
      assert.deepStrictEqual(await fresh.evaluate('[window.__init, window.__content]'), [5, 'c']);
      await script.dispose();
      await fresh.reload();
      assert.deepStrictEqual(await fresh.evaluate('[window.__init, window.__content]'), [undefined, 'c']);

      await assert.rejects(fresh.addInitScript('window.x = 1', null),
        { message: 'invalid argument "arg": Cannot evaluate a string with arguments' });
      await fresh.addInitScript('window.x = 1', undefined);
      assert.throws(() => fresh.addInitScript({}), { message: 'Either path or content property must be present' });
      assert.throws(() => fresh.addInitScript(5),
        { message: 'addInitScript expects Function | string | { path?, content? }, got Number' });
      assert.throws(() => fresh.removeInitScript(5), /string/i);
      await fresh.close();
    });

    await t.test('script and style elements', async () => {
      await page.goto(server.url('/a'));
      // Every character that could end or change a quoted literal arrives unchanged.
      const text = "q' \\ ` \n \u2028 \u2029 end";
      const content = `window.__tag = ${JSON.stringify(text)};`;
      await page.addScriptTag(null, content);
      assert.deepStrictEqual(await page.evaluate(() => {
        const s = document.head.lastElementChild;
        return [s.text, s.type, window.__tag];
      }), [content, 'text/javascript', text]);
      const css = `/* ${text} */ p { margin: 3px; }`;
      await page.addStyleTag(undefined, css);
      assert.deepStrictEqual(await page.evaluate(() => [document.head.lastElementChild.textContent,
        getComputedStyle(document.querySelector('p')).marginTop]), [css, '3px']);

      // With both, only the URL counts.
      await page.addScriptTag(server.url('/script.js'), 'window.fromContent = 1;', 'text/javascript');
      assert.deepStrictEqual(await page.evaluate('[window.fromUrl, window.fromContent]'), ['text/javascript', undefined]);
      await page.addStyleTag(server.url('/style.css'));
      assert.strictEqual(await page.evaluate('getComputedStyle(document.querySelector("p")).color'), 'rgb(1, 2, 3)');

      await assert.rejects(page.addScriptTag(server.url('/missing.js')), /Failed to load script/);
      await assert.rejects(page.addStyleTag(server.url('/missing.css')), /Failed to load stylesheet/);
      const neither = { message: 'invalid argument "url-or-content": Provide either \'url\' or \'content\'' };
      await assert.rejects(page.addScriptTag(), neither);
      await assert.rejects(page.addStyleTag(null, null), neither);
      assert.throws(() => page.addScriptTag(5), /string/i);
    });

    await t.test('close with and without options', async () => {
      for (const options of [undefined, null, { reason: 'done' }]) {
        const p = await context.newPage();
        const before = (await context.pages()).length;
        await p.close(options);
        assert.strictEqual((await context.pages()).length, before - 1, JSON.stringify(options));
        await assert.rejects(p.evaluate('1'));
      }
      const p = await context.newPage();
      assert.throws(() => p.close({ runBeforeUnload: null }), / on PageCloseOptions\.runBeforeUnload$/);
      await p.close();
    });
  });
}
