'use strict';
// One page, one state: every Page object of a browser page (newPage, context.pages(), an
// event's page()) shares the page's settings and events, and letting one of them be collected
// changes nothing; a closed page or browser refuses what is asked of it at once; a newPage
// that fails leaves no page behind.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');
const { testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const k = require(path.join(__dirname, '..', '..'));

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const CLOSED = /^TargetClosedError: Target page, context or browser has been closed/;

// Collects garbage until the finalization registry reported `name`, within a bound.
async function collectUntil(collected, name) {
  for (let round = 0; round < 200 && !collected.has(name); round += 1) {
    gc();
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  assert.ok(collected.has(name), `${name}: the dropped Page was not collected`);
}

// Resolves with what `promise` settles with, tagged; fails when it has not settled within a second.
function settledWithinASecond(promise, what) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve({ late: true }), 1000); });
  const settled = promise.then((value) => ({ value }), (error) => ({ error }));
  return Promise.race([settled, late]).then((r) => {
    clearTimeout(timer);
    assert.ok(!r.late, `${what} did not settle within a second`);
    return r;
  });
}

async function rejectsClosed(promise, what) {
  const r = await settledWithinASecond(promise, what);
  assert.ok(r.error, `${what} resolved`);
  assert.match(r.error.message, CLOSED, what);
}

// The process groups of this process's children.
function childGroups() {
  const groups = new Set();
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) === process.pid) groups.add(Number(fields[2]));
    } catch { /* ended meanwhile */ }
  }
  return groups;
}

// The processes (zombies aside) whose process group is one of `groups`.
function processesIn(groups) {
  const found = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (fields[0] !== 'Z' && groups.has(Number(fields[2]))) found.push(Number(pid));
    } catch { /* ended meanwhile */ }
  }
  return found;
}

const PAGE = `<title>state</title>
<a id=download href="/file" download>file</a>
<input id=file type=file><button id=pick onclick="file.click()">pick</button>
<button id=button>button</button>`;

// Default time-outs that mark a page as the same one (odd figures no other code sets).
const MARK = 123457;
const OTHER_MARK = 654321;

for (const browser of testBrowsers()) {
  test(`${browser}: one state per page`, async (t) => {
    const server = await startServer({
      routes: {
        '/': { body: PAGE },
        '/file': { headers: { 'content-type': 'application/octet-stream', 'content-disposition': 'attachment; filename="f.bin"' }, body: 'bytes' },
      },
    });
    const b = await k[browser]().launch();
    // Where the downloads land: the contexts close while some are still being
    // written, and nothing of them may stay once the browser is closed.
    let downloadFolder;
    t.after(async () => {
      await b.close();
      await server.close();
      if (downloadFolder) assert.strictEqual(fs.existsSync(downloadFolder), false, downloadFolder);
    });
    const collected = new Set();
    const finalization = new FinalizationRegistry((name) => collected.add(name));

    // Each kind: how the page is made to produce one event, the event's own page (the object
    // to drop), and what answers the event when a wait took it.
    const kinds = [
      {
        name: 'dialog',
        wait: (page) => page.waitForEvent('dialog'),
        trigger: (page) => page.evaluate('setTimeout(() => alert("hi"), 0)'),
        pageOf: (dialog) => dialog.page(),
        answer: (dialog) => dialog.accept(),
        listen: 'dialog',
      },
      {
        name: 'console',
        wait: (page) => page.waitForEvent('console'),
        trigger: (page) => page.evaluate('console.log("hi")'),
        pageOf: (message) => message.page(),
        listen: 'console',
      },
      {
        name: 'page error',
        wait: (page) => page.context().waitForEvent('weberror'),
        trigger: (page) => page.evaluate('setTimeout(() => { throw new Error("boom") }, 0)'),
        pageOf: (error) => error.page(),
        listen: 'pageerror',
      },
      {
        name: 'download',
        wait: (page) => page.waitForEvent('download'),
        trigger: (page) => page.click('#download'),
        pageOf: (download) => download.page(),
        answer: async (download) => {
          if (!downloadFolder) downloadFolder = path.dirname(await download.path());
        },
        listen: 'download',
        // The eleventh download of a Chromium page goes unreported (a fault of its own, under
        // study): nine more here, ten in all.
        next: 9,
      },
      {
        name: 'file chooser',
        wait: (page) => page.waitForEvent('filechooser'),
        trigger: (page) => page.click('#pick'),
        pageOf: async (chooser) => (await chooser.element().ownerFrame()).page(),
        answer: (chooser) => chooser.setFiles([]),
        listen: 'filechooser',
      },
      {
        name: 'context.pages()',
        wait: (page) => page.waitForEvent('console'),
        trigger: (page) => page.evaluate('console.log("hi")'),
        pageOf: async (message) => (await message.page().context().pages())[0],
        listen: 'console',
        // Only the first page comes from the listing.
        onlyFirst: true,
      },
    ];

    for (const kind of kinds) {
      await t.test(`${kind.name}: the page the event names is the page's own, and dropping it changes nothing`, async () => {
        const context = b.newContext();
        const page = await context.newPage();
        await page.goto(server.url('/'));
        // The default time-out marks the page as its own; it also bounds the waits and the
        // clicks below, so it is one a loaded machine keeps.
        page.setDefaultTimeout(MARK);
        let heard = 0;
        page.on(kind.listen, () => { heard += 1; });

        const one = async () => {
          const waited = kind.wait(page);
          await kind.trigger(page);
          const event = await waited;
          if (kind.answer) await kind.answer(event);
          return event;
        };

        await (async () => {
          const other = await kind.pageOf(await one());
          assert.ok(other instanceof k.Page);
          assert.strictEqual(other.defaultTimeout, MARK);
          other.setDefaultTimeout(OTHER_MARK);
          assert.strictEqual(page.defaultTimeout, OTHER_MARK);
          page.setDefaultTimeout(MARK);
          finalization.register(other, kind.name);
        })();
        await collectUntil(collected, kind.name);

        const next = kind.next ?? 10;
        for (let i = 0; i < next; i += 1) {
          const event = await one();
          if (!kind.onlyFirst) {
            const own = await kind.pageOf(event);
            assert.ok(own, `${kind.name} ${i}: the event names no page`);
            assert.strictEqual(own.defaultTimeout, MARK, `${kind.name} ${i}`);
          }
        }
        // Listeners are called on the JavaScript thread after the waits resolved.
        for (let round = 0; round < 500 && heard < next + 1; round += 1) await new Promise((r) => setTimeout(r, 10));
        assert.strictEqual(heard, next + 1, `${kind.name}: listener calls`);
        await context.close();
      });
    }
  });
}

for (const browser of testBrowsers()) {
  test(`${browser}: closed stays closed, and a failed newPage leaves no page`, async (t) => {
    const server = await startServer({ routes: { '/': { body: PAGE } } });
    t.after(() => server.close());

    await t.test('a closed page refuses each operation at once', async () => {
      const b = await k[browser]().launch();
      t.after(() => b.close());
      const page = await b.newPage();
      await page.goto(server.url('/'));
      await page.close();
      const operations = [
        ['goto', (p) => p.goto(server.url('/'))],
        ['evaluate', (p) => p.evaluate('1')],
        ['click', (p) => p.click('#button')],
        ['screenshot', (p) => p.screenshot()],
        ['waitForSelector', (p) => p.waitForSelector('#button')],
        ['route', (p) => p.route('**/*', (route) => route.continue())],
      ];
      for (const [name, operation] of operations) await rejectsClosed(operation(page), name);
      assert.strictEqual(page.isClosed(), true);
    });

    await t.test('a closed browser stays closed and leaves no process', async () => {
      const before = childGroups();
      const b = await k[browser]().launch();
      const groups = new Set([...childGroups()].filter((group) => !before.has(group)));
      assert.ok(groups.size > 0, 'the browser process was not found');
      const page = await b.newPage();
      await page.goto(server.url('/'));
      const context = b.newContext();
      await b.close();
      assert.strictEqual(b.isConnected(), false);
      await rejectsClosed(b.newPage(), 'browser.newPage()');
      await rejectsClosed(b.newContext().newPage(), 'browser.newContext().newPage()');
      await rejectsClosed(context.newPage(), 'newPage() of a context made before the close');
      await rejectsClosed(page.goto(server.url('/')), 'page.goto()');
      assert.strictEqual(b.isConnected(), false);
      assert.strictEqual(context.isClosed(), true);
      assert.strictEqual(page.isClosed(), true);
      // The killed processes may take a moment to leave the process table.
      let left = processesIn(groups);
      for (let i = 0; i < 200 && left.length > 0; i += 1) {
        await new Promise((resolve) => setTimeout(resolve, 25));
        left = processesIn(groups);
      }
      assert.deepStrictEqual(left, []);
    });

    await t.test('a newPage that fails leaves no page behind', async () => {
      const b = await k[browser]().launch();
      t.after(() => b.close());
      const cases = [['a storage state file that does not exist', { storageState: '/nonexistent/state.json' }, /nonexistent/]];
      // Firefox has no command that turns off a page's content security policy.
      if (browser === 'firefox') {
        cases.push(['an option Firefox refuses', { bypassCsp: true },
          /bypassCSP: Firefox's WebDriver BiDi has no command that bypasses a page's Content Security Policy/]);
      }
      for (const [what, options, message] of cases) {
        const context = b.newContext(options);
        await assert.rejects(context.newPage(), { message }, what);
        assert.deepStrictEqual(await context.pages(), [], what);
      }
    });
  });
}
