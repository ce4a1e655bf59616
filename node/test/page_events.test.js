'use strict';
// Page events in JavaScript: listeners and their payloads, waitForEvent and
// the objects it hands out (ConsoleMessage, Dialog, Download, FileChooser).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { FIREFOX_REFUSES, testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const root = path.join(__dirname, '..', '..');
const k = require(root);

// Resolves with the first `count` values `register(push)` pushes.
function collect(count, register) {
  return new Promise((resolve) => {
    const seen = [];
    register((value) => {
      seen.push(value);
      if (seen.length === count) resolve(seen);
    });
  });
}

test('the event classes list their members and cannot be constructed', () => {
  const members = {
    ConsoleMessage: ['args', 'location', 'page', 'text', 'timestamp', 'type'],
    Dialog: ['accept', 'defaultValue', 'dismiss', 'message', 'page', 'type'],
    Download: ['cancel', 'delete', 'failure', 'page', 'path', 'saveAs', 'suggestedFilename', 'url'],
    FileChooser: ['element', 'isMultiple', 'setFiles'],
  };
  for (const [name, list] of Object.entries(members)) {
    assert.deepStrictEqual(Object.getOwnPropertyNames(k[name].prototype), ['constructor', ...list], name);
    assert.throws(() => new k[name](), { message: 'Class contains no `constructor`, can not new it!' });
  }
});

for (const browser of testBrowsers()) {
  test(`${browser}: page events`, async (t) => {
    const downloads = new Map();
    const server = await startServer({
      routes: {
        '/': { body: '<title>events</title><p>page</p>' },
        '/files': {
          body: `<a id=quick href="/file/quick" download>q</a><a id=slow href="/file/slow" download>s</a>
                 <input id=one type=file><input id=many type=file multiple>
                 <button id=pick-one onclick="one.click()">1</button><button id=pick-many onclick="many.click()">n</button>`,
        },
      },
      hook: (req, res) => {
        if (!req.path.startsWith('/file/')) return undefined;
        const name = req.path.slice('/file/'.length);
        res.writeHead(200, {
          'content-type': 'application/octet-stream',
          'content-disposition': `attachment; filename="../${name}.bin"`,
        });
        // Enough bytes for the browser to start the download before the end.
        res.write('first part;'.padEnd(8192, '.'));
        if (name === 'quick' || name.startsWith('burst')) {
          res.end(name === 'quick' ? 'done' : name);
          return undefined;
        }
        downloads.set(name, res);  // held open until the test ends it
        return new Promise(() => {});
      },
    });
    const b = await k[browser]().launch();
    let downloadFolder;
    t.after(async () => {
      // The held downloads fail while the browser still runs; their folder
      // must still be gone once the browser is closed.
      for (const res of downloads.values()) res.destroy();
      await b.close();
      await server.close();
      if (downloadFolder) assert.strictEqual(fs.existsSync(downloadFolder), false, downloadFolder);
    });
    const context = b.newContext();
    const newPage = async (url = '/') => {
      const page = await context.newPage();
      await page.goto(server.url(url));
      return page;
    };

    await t.test('listeners: payloads, once, off, removeAllListeners and page errors', async () => {
      const page = await newPage();
      let upper = 0;
      page.on('Console', () => { upper += 1; });
      const onceSeen = collect(1, (push) => page.once('console', (m) => push(m.text)));
      const offId = page.on('console', () => assert.fail('removed listener called'));
      assert.strictEqual(typeof offId, 'number');
      page.off(offId);
      const consoles = collect(2, (push) => page.on('console', push));
      const loads = collect(1, (push) => page.on('load', push));
      const errors = collect(3, (push) => page.on('pageerror', push));
      await page.evaluate(() => { console.log('first', 1); console.warn('second'); });
      const [first, second] = await consoles;
      assert.deepStrictEqual(Object.keys(first), ['argsCount', 'location', 'text', 'timestamp', 'type']);
      assert.strictEqual(first.text, 'first 1');
      assert.strictEqual(first.argsCount, 2);
      assert.strictEqual(second.type, 'warning');
      assert.deepStrictEqual(await onceSeen, ['first 1']);
      assert.strictEqual(upper, 0, 'names are compared exactly');

      // Page errors as Errors: the page's name (an empty one stays empty), message and stack.
      await page.evaluate(() => {
        setTimeout(() => { function f() { throw new TypeError('boom'); } f(); }, 0);
        setTimeout(() => { const e = new Error('quiet'); e.name = ''; throw e; }, 0);
        setTimeout(() => { throw 'plain'; }, 0);
      });
      const pageErrors = await errors;
      assert.ok(pageErrors.every((e) => e instanceof Error));
      assert.deepStrictEqual(pageErrors.map((e) => [e.name, e.message]), [['TypeError', 'boom'], ['', 'quiet'], ['', 'plain']]);
      assert.match(pageErrors[0].stack, /^TypeError: boom\n {4}at f \(/);

      await page.goto(server.url('/'));
      assert.deepStrictEqual(await loads, [{}]);

      let calls = 0;
      page.on('console', () => { calls += 1; });
      page.removeAllListeners();
      const waited = page.waitForEvent('console');
      await page.evaluate(() => console.log('after removal'));
      assert.strictEqual((await waited).text(), 'after removal');
      await page.evaluate(() => console.log('once more'));
      assert.strictEqual(calls, 0, 'removed listeners are not called');
    });

    await t.test('waitForEvent: lowered names, plain results and the time-out', async () => {
      const page = await newPage();
      const load = page.waitForEvent('LOAD');
      await page.goto(server.url('/'));
      assert.deepStrictEqual(await load, { type: 'load' });
      await assert.rejects(page.waitForEvent('nothing-like-it', 300),
        { message: 'TimeoutError: Timeout 300ms exceeded while waiting for event' });
      assert.throws(() => page.waitForEvent('console', 'soon'));
    });

    await t.test('ConsoleMessage', async () => {
      const page = await newPage();
      const waited = page.waitForEvent('Console');
      await page.evaluate(() => console.log('s', 1, true, null, {}));
      const message = await waited;
      assert.ok(message instanceof k.ConsoleMessage);
      assert.strictEqual(message.text(), 's 1 true null JSHandle@object');
      assert.strictEqual(message.type(), 'log');
      assert.strictEqual(typeof message.timestamp(), 'number');
      assert.ok(message.timestamp() > 1.6e12);
      const args = message.args();
      assert.strictEqual(args.length, 5);
      assert.ok(args.every((a) => a instanceof k.JsHandle));
      assert.notStrictEqual(message.args()[4], args[4]);
      assert.deepStrictEqual(Object.keys(message.location()), ['url', 'lineNumber', 'columnNumber']);
      assert.ok(message.page() instanceof k.Page);
      assert.notStrictEqual(message.page(), message.page());
    });

    await t.test('Dialog: waits, answers and listeners', async () => {
      const page = await newPage();
      // No listener: dismissed by default.
      assert.strictEqual(await page.evaluate(() => confirm('sure?')), false);

      const waited = page.waitForEvent('dialog');
      const answer = page.evaluate(() => prompt('name?', 'anon'));
      const dialog = await waited;
      assert.ok(dialog instanceof k.Dialog);
      assert.strictEqual(dialog.type(), 'prompt');
      assert.strictEqual(dialog.message(), 'name?');
      assert.strictEqual(dialog.defaultValue(), 'anon');
      assert.ok(dialog.page() instanceof k.Page);
      assert.throws(() => dialog.accept(5));
      await dialog.accept('zed');
      await assert.rejects(dialog.dismiss(), { message: 'backend error: Cannot accept dialog which is already handled!' });
      assert.strictEqual(await answer, 'zed');

      // Two answers at once: one is sent, the other refused.
      const again = page.waitForEvent('dialog');
      const second = page.evaluate(() => prompt('again?'));
      const both = await again;
      const settled = await Promise.allSettled([both.accept('first'), both.dismiss()]);
      const won = settled.findIndex((r) => r.status === 'fulfilled');
      assert.deepStrictEqual(settled.filter((r) => r.status === 'rejected').map((r) => r.reason.message),
        ['backend error: Cannot accept dialog which is already handled!']);
      assert.strictEqual(await second, won === 0 ? 'first' : null);

      // Listeners get the Dialog; whatever no listener answered gets the default.
      const cases = [
        { listener: (d) => d.accept('typed'), expect: 'typed' },
        { listener: () => {}, expect: null },
        { listener: (d) => new Promise((r) => setTimeout(r, 200)).then(() => d.accept('late')), expect: 'late' },
        { listener: () => Promise.reject(new Error('listener failed')), expect: null },
      ];
      for (const c of cases) {
        const id = page.on('dialog', c.listener);
        assert.strictEqual(await page.evaluate(() => prompt('q')), c.expect);
        page.off(id);
      }

      // A page that asks before it is left (once a user has clicked it): the question is a
      // "beforeunload" Dialog; dismissed, the page stays; unheard, it is accepted and left.
      const leaving = await context.newPage();
      await leaving.goto('data:text/html,<button>x</button><script>onbeforeunload = (e) => { e.preventDefault(); e.returnValue = "?"; }</script>');
      await leaving.click('button');
      const seen = [];
      const id = leaving.on('dialog', (d) => { seen.push(d.type()); return d.dismiss(); });
      // Chromium aborts the navigation; Firefox's navigate command fails, saying why.
      await assert.rejects(leaving.goto('data:text/html,<p>next</p>'),
        browser === 'firefox' ? /Beforeunload prompt was rejected/ : /ERR_ABORTED/);
      assert.deepStrictEqual(seen, ['beforeunload']);
      assert.strictEqual(await leaving.evaluate(() => document.querySelector('button').textContent), 'x');
      leaving.off(id);
      await leaving.goto('data:text/html,<p>next</p>');
      assert.strictEqual(await leaving.evaluate(() => document.body.textContent), 'next');
      await leaving.close();
    });

    await t.test('download waits armed together each get a download of their own', async () => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-download-burst-'));
      t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
      const page = await newPage('/files');
      const names = ['burst0', 'burst1', 'burst2', 'burst3', 'burst4', 'burst5'];
      const heard = [];
      page.on('download', (d) => heard.push(d.url));
      const waits = names.map(() => page.waitForEvent('download', 30000));
      for (const w of waits) w.catch(() => {});
      // One click starts all six, each from its own link.
      await page.evaluate((list) => {
        for (const name of list) {
          const a = document.createElement('a');
          a.href = `/file/${name}`;
          a.download = '';
          document.body.appendChild(a);
          a.click();
          a.remove();
        }
      }, names);
      const got = await Promise.all(waits);
      const urls = got.map((d) => d.url());
      assert.deepStrictEqual([...urls].sort(), names.map((n) => server.url(`/file/${n}`)), 'six different downloads');
      for (const [i, download] of got.entries()) {
        const name = download.url().split('/').pop();
        const saved = path.join(dir, `${i}.bin`);
        await download.saveAs(saved);
        assert.strictEqual(fs.readFileSync(saved, 'utf8'), `${'first part;'.padEnd(8192, '.')}${name}`, name);
        await download.delete();
      }
      // The listener was told of each one as well.
      assert.deepStrictEqual([...heard].sort(), [...urls].sort());
      await page.close();
    });

    await t.test('Download', async () => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-download-js-'));
      t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
      const page = await newPage('/files');
      const waited = page.waitForEvent('download');
      await page.mainFrame().locator('#quick').click();
      const download = await waited;
      assert.ok(download instanceof k.Download);
      assert.strictEqual(download.url(), server.url('/file/quick'));
      // The browser names it; "../" in the header has already become "_".
      assert.strictEqual(download.suggestedFilename(), '_quick.bin');
      assert.notStrictEqual(download.page(), download.page());
      const file = await download.path();
      downloadFolder = path.dirname(file);
      assert.strictEqual(fs.readFileSync(file, 'utf8'), `${'first part;'.padEnd(8192, '.')}done`);
      assert.strictEqual(await download.failure(), null);
      const copy = path.join(dir, 'new', 'folders', 'copy.bin');
      await download.saveAs(copy);
      await download.saveAs(copy);
      assert.strictEqual(fs.readFileSync(copy, 'utf8'), fs.readFileSync(file, 'utf8'));
      assert.ok(fs.existsSync(file));
      assert.throws(() => download.saveAs(5));
      await Promise.all([download.delete(), download.delete()]);
      assert.strictEqual(fs.existsSync(file), false);

      // A download cancelled, then one whose page closes before its end.
      for (const end of ['cancel', 'close']) {
        const slowPage = await newPage('/files');
        const next = slowPage.waitForEvent('download');
        await slowPage.mainFrame().locator('#slow').click();
        const slow = await next;
        if (end === 'cancel' && browser === 'firefox') {
          // Firefox has no command to cancel a download: refused, and it goes on until its
          // page closes.
          await assert.rejects(slow.cancel(), { message: FIREFOX_REFUSES.cancelDownload });
          await slowPage.close();
          await assert.rejects(slow.path(),
            { message: 'backend error: Target page, context or browser has been closed' });
        } else if (end === 'cancel') {
          await slow.cancel();
          assert.strictEqual(await slow.failure(), 'canceled');
          await assert.rejects(slow.path(), { message: 'backend error: canceled' });
        } else {
          await slowPage.close();
          await assert.rejects(slow.path(),
            { message: 'backend error: Target page, context or browser has been closed' });
        }
      }
    });

    await t.test('FileChooser', async () => {
      const page = await newPage('/files');
      const file = { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('hi') };
      for (const [selector, multiple] of [['#one', false], ['#many', true]]) {
        const waited = page.waitForEvent('filechooser');
        await page.mainFrame().locator(`#pick-${selector.slice(1)}`).click();
        const chooser = await waited;
        assert.ok(chooser instanceof k.FileChooser);
        assert.strictEqual(chooser.isMultiple(), multiple);
        const element = chooser.element();
        assert.ok(element instanceof k.ElementHandle);
        assert.notStrictEqual(chooser.element(), element);
        assert.throws(() => chooser.setFiles(7),
          { message: 'setInputFiles expects string | string[] | FilePayload | FilePayload[], got Number' });
        await chooser.setFiles(file);
        assert.strictEqual(await page.evaluate((s) => document.querySelector(s).files[0].name, selector), 'a.txt');
        await page.evaluate((s) => { window.changes = 0; document.querySelector(s).onchange = () => { window.changes++; }; }, selector);
        assert.strictEqual(await chooser.setFiles([]), undefined);
        assert.deepStrictEqual(await page.evaluate((s) => [document.querySelector(s).files.length, window.changes], selector), [0, 1]);
        await element.dispose();
        await assert.rejects(chooser.setFiles([]), { message: /^TargetClosedError: .*JSHandle is disposed$/ });
      }
    });
  });
}
