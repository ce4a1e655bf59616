'use strict';
// Every call that carries a time-out ends there: navigations whose load never
// comes or whose server never answers, actions on a page too busy to answer,
// a launch of a browser that never speaks, and waits whose page or browser
// goes. Timing is asserted with generous margins: "well before the default
// 30 s", never a tight bound.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { FIREFOX_REFUSES, testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');
const { processesNaming } = require('./support/processes');

const root = path.join(__dirname, '..', '..');
const k = require(root);

const timeoutOf = (ms, doing) => `TimeoutError: Timeout ${ms}ms exceeded while ${doing}`;
const closedAny = /^TargetClosedError: Target page, context or browser has been closed/;
// Far below the 30 s that a call not bounded by its own time-out would take.
const WELL_BEFORE_DEFAULT_MS = 15000;

// How long the promise of `call()` takes to settle, timed from before the call
// (its synchronous part counts too), and how it settled.
async function timed(call) {
  const start = Date.now();
  try {
    const value = await call();
    return { ms: Date.now() - start, value };
  } catch (error) {
    return { ms: Date.now() - start, error };
  }
}

// Polls `look` until it answers true, for at most `ms`.
async function eventually(look, ms, what) {
  const until = Date.now() + ms;
  for (;;) {
    if (await look()) return;
    if (Date.now() > until) assert.fail(`${what} after ${ms} ms`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The child's limit only guards against a hang: a launch on a loaded machine takes long.
function runChild(script, env) {
  return new Promise((resolve) => {
    execFile(process.execPath, ['-e', script], { env: { ...process.env, ...env }, encoding: 'utf8', timeout: 180000 },
      (error, stdout, stderr) => resolve({ error, stdout, stderr }));
  });
}

for (const browser of testBrowsers()) {
  test(`${browser}: deadlines`, async (t) => {
    const answeredOnce = new Set();
    const server = await startServer({
      routes: {
        '/': { body: '<title>home</title><p>home</p>' },
        '/a': { body: '<title>a</title><p>a</p>' },
        '/b': { body: '<title>b</title><p>b</p>' },
        // The image never comes: the page's load never fires.
        // Kept in no cache (the back-forward cache included): every visit loads it again.
        '/held': { body: '<title>held</title><p>held</p><img src="/held.png">', headers: { 'cache-control': 'no-store' } },
        '/busy': {
          body: '<button id=b onclick="window.clicked = (window.clicked || 0) + 1">b</button>' +
            '<input id=i><input id=c type=checkbox>',
        },
        // Never quiet: a request its server never answers is always under way, and a fetch
        // goes every 100 ms ("?stop": for 3 s only). A loaded machine may space the fetches
        // out; the request under way keeps the page busy all the same. Kept in no cache.
        '/chatty': {
          body: '<title>chatty</title><p id=t title=x>chatty</p><script>' +
            'const until = location.search.includes("stop") ? Date.now() + 3000 : Infinity;' +
            'const held = new AbortController();' +
            'fetch("/mute-chatty?" + Math.random(), { signal: held.signal }).catch(() => {});' +
            'if (until !== Infinity) setTimeout(() => held.abort(), 3000);' +
            'setInterval(() => { if (Date.now() < until) fetch("/ping?" + Math.random()); }, 100);</script>',
          headers: { 'cache-control': 'no-store' },
        },
        '/ping': { body: 'pong' },
        '/links': {
          body: '<a id=slow href="/slow" style="display:block;height:40px">slow</a>' +
            '<a id=mute href="/mute-link" style="display:block;height:40px">mute</a>',
        },
        '/drag': {
          body: '<div id=from style="width:50px;height:50px;background:red"></div>' +
            '<div id=to style="width:50px;height:50px;background:blue;margin-top:20px"></div><input id=i value=v>' +
            '<script>window.pointers = 0; for (const type of ["pointerdown", "pointermove", "pointerup", "mousedown", "mouseup"])' +
            ' document.addEventListener(type, () => { window.pointers += 1; }, true);</script>',
        },
      },
      // Accepted, never answered: a server that has gone silent ("/mute…"
      // at once, "/once…" after its first answer, which no cache may keep).
      hook: (request) => {
        if (request.path === '/held.png' || request.path.startsWith('/mute')) return new Promise(() => {});
        if (request.path.startsWith('/slow')) {
          return new Promise((resolve) => { setTimeout(() => resolve({ body: '<title>slow</title>' }), 6000); });
        }
        if (request.path.startsWith('/once')) {
          if (answeredOnce.has(request.path)) return new Promise(() => {});
          answeredOnce.add(request.path);
          return { body: '<title>once</title><p>once</p>', headers: { 'cache-control': 'no-store' } };
        }
        return undefined;
      },
      webSocket: true,
    });
    const b = await k[browser]().launch();
    t.after(async () => {
      await b.close();
      await server.close();
    });
    const context = b.newContext();

    await t.test('a navigation that does not reach its load state by the deadline fails with the time-out', async () => {
      const page = await context.newPage();
      // Each case: how the page is set up, the call, the time-out text it ends with.
      const navigations = {
        goto: {
          prepare: async () => {},
          call: (p, url) => p.goto(url, { timeout: 1000 }),
          doing: (url) => `navigating to ${url}`,
        },
        reload: {
          prepare: async (p, url, shown) => {
            await p.goto(url, { waitUntil: shown });
          },
          call: (p) => p.reload({ timeout: 1000 }),
          doing: () => 'reloading',
        },
        goBack: {
          prepare: async (p, url, shown) => {
            await p.goto(url, { waitUntil: shown });
            await p.goto(server.url('/a'));
          },
          call: (p) => p.goBack({ timeout: 1000 }),
          doing: () => 'navigating history',
        },
        goForward: {
          prepare: async (p, url, shown) => {
            await p.goto(server.url('/a'));
            await p.goto(url, { waitUntil: shown });
            await p.goBack();
          },
          call: (p) => p.goForward({ timeout: 1000 }),
          doing: () => 'navigating history',
        },
        waitForNavigation: {
          prepare: async () => {},
          call: async (p, url) => {
            const navigated = p.waitForNavigation(1000);
            // Observed at once: on a slow machine the wait may end before the evaluate answers.
            navigated.catch(() => {});
            await p.evaluate((to) => { setTimeout(() => { location.href = to; }, 0); }, url);
            return navigated;
          },
          doing: () => 'waiting for navigation',
        },
      };
      let round = 0;
      for (const [name, c] of Object.entries(navigations)) {
        for (const stall of ['load never fires', 'server never answers']) {
          round += 1;
          // A reload or a history step needs its page shown once: that page
          // is answered once, and its server is silent from then on.
          const silent = name === 'goto' || name === 'waitForNavigation' ? `/mute${round}` : `/once${round}`;
          const url = server.url(stall === 'load never fires' ? `/held?${round}` : silent);
          await page.goto(server.url('/'));
          // A page in place for a reload or a history step: one whose load never
          // fires is there once its document is; the once-answered one loads.
          await c.prepare(page, url, stall === 'load never fires' ? 'domcontentloaded' : 'load');
          const { ms, error } = await timed(() => c.call(page, url));
          assert.ok(error, `${name}, ${stall}: rejects`);
          assert.strictEqual(error.message, timeoutOf(1000, c.doing(url)), `${name}, ${stall}`);
          assert.ok(ms >= 900 && ms < WELL_BEFORE_DEFAULT_MS, `${name}, ${stall}: ended after ${ms} ms`);
        }
      }
      await page.close();
    });

    await t.test('after a timed-out navigation to a silent server the page answers at once', async () => {
      const page = await context.newPage();
      await page.goto(server.url('/'));
      const silent = server.url('/mute-usable');
      await assert.rejects(page.goto(silent, { timeout: 1000 }), { message: timeoutOf(1000, `navigating to ${silent}`) });
      const evaluated = await timed(() => page.evaluate(() => 40 + 2));
      assert.strictEqual(evaluated.value, 42, String(evaluated.error));
      assert.ok(evaluated.ms < WELL_BEFORE_DEFAULT_MS, `evaluate took ${evaluated.ms} ms`);
      assert.strictEqual(await page.locator('p').textContent(), 'home');
      // A new navigation replaces the stuck one.
      const next = await timed(() => page.goto(server.url('/a'), { timeout: 10000 }));
      assert.ok(!next.error, String(next.error));
      assert.strictEqual(next.value.status(), 200);
      assert.strictEqual(await page.title(), 'a');
      await page.close();
    });

    await t.test('an action on a page busy past its time-out fails by then and nothing is done later', async () => {
      const page = await context.newPage();
      await page.goto(server.url('/busy'));
      const actions = [
        ['click', (p) => p.click('#b', { timeout: 1000 })],
        ['fill', (p) => p.fill('#i', 'x', { timeout: 1000 })],
        ['check', (p) => p.check('#c', { timeout: 1000 })],
        ['waitFor', (p) => p.locator('#b').waitFor({ state: 'hidden', timeout: 1000 }), "waiting for '#b' to be hidden"],
      ];
      for (const [name, act, doing] of actions) {
        // The main thread is busy for 10 s from right after this answer: the
        // action's first command finds it busy.
        await page.evaluate(() => { setTimeout(() => { const end = Date.now() + 10000; while (Date.now() < end); }, 0); });
        const { ms, error } = await timed(() => act(page));
        assert.ok(error, `${name} rejects`);
        if (doing) assert.strictEqual(error.message, timeoutOf(1000, doing), name);
        else assert.match(error.message, /^TimeoutError: Timeout 1000ms exceeded while /, name);
        assert.ok(ms < 8000, `${name} ended after ${ms} ms, before the page was free again`);
        // Once the page is free again, nothing of the failed action happened.
        const state = await page.evaluate(() => ({
          clicked: window.clicked || 0,
          value: document.querySelector('#i').value,
          checked: document.querySelector('#c').checked,
        }));
        assert.deepStrictEqual(state, { clicked: 0, value: '', checked: false }, name);
      }
      // One more look after a while: a late action would have shown by now.
      await page.waitForTimeout(500);
      assert.strictEqual(await page.evaluate(() => window.clicked || 0), 0);
      await page.close();
    });

    await t.test('a networkidle navigation on a page that never goes quiet ends by the call\'s time-out', async () => {
      const chatty = server.url('/chatty');
      const navigations = {
        goto: { prepare: async () => {}, call: (p, options) => p.goto(chatty, options) },
        reload: { prepare: (p) => p.goto(chatty), call: (p, options) => p.reload(options) },
        goBack: {
          prepare: async (p) => { await p.goto(chatty); await p.goto(server.url('/a')); },
          call: (p, options) => p.goBack(options),
        },
        goForward: {
          prepare: async (p) => { await p.goto(server.url('/a')); await p.goto(chatty); await p.goBack(); },
          call: (p, options) => p.goForward(options),
        },
      };
      // Each bound: how the page's default is set, the call's own options. The
      // bound leaves the page time to load on a loaded machine, so that it is
      // the wait for quiet that runs out.
      const limit = 3000;
      const bounds = {
        'own time-out': { defaultMs: 60000, options: { waitUntil: 'networkidle', timeout: limit } },
        'default time-out': { defaultMs: limit, options: { waitUntil: 'networkidle' } },
      };
      for (const [name, c] of Object.entries(navigations)) {
        for (const [bound, { defaultMs, options }] of Object.entries(bounds)) {
          const page = await context.newPage();
          await page.goto(server.url('/'));
          await c.prepare(page);
          page.setDefaultTimeout(defaultMs);
          const { ms, error } = await timed(() => c.call(page, options));
          assert.ok(error, `${name}, ${bound}: rejects`);
          assert.strictEqual(error.message, timeoutOf(limit, 'waiting for networkidle'), `${name}, ${bound}`);
          assert.ok(ms >= limit - 100 && ms < limit + 5000, `${name}, ${bound}: ended after ${ms} ms`);
          await page.close();
        }
      }
      // The call's own time-out, not a shorter default, bounds the wait: the
      // network goes quiet after 3 s, past the default of 2 s.
      const page = await context.newPage();
      await page.goto(server.url('/'));
      page.setDefaultTimeout(2000);
      const { ms, error } = await timed(() => page.goto(server.url('/chatty?stop'), { waitUntil: 'networkidle', timeout: 60000 }));
      assert.ok(!error, String(error));
      assert.ok(ms >= 2000, `resolved after ${ms} ms`);
      await page.close();
    });

    await t.test('setContent whose document never loads fails by the default time-out', async () => {
      // A script that never arrives holds the document's load on both browsers; an image
      // that never arrives holds it on Firefox, while Chromium's written document is
      // complete at once: setContent then resolves, and only then.
      const documents = {
        script: '<p>held</p><script src="/held.png?script"></script>',
        image: '<p>held</p><img src="/held.png?image">',
      };
      for (const [held, html] of Object.entries(documents)) {
        const page = await context.newPage();
        await page.goto(server.url('/'));
        await page.setContent('<iframe src="/a"></iframe>');
        page.setDefaultTimeout(1500);
        const child = page.frames()[1];
        assert.ok(child, 'the child frame is there');
        // The child first: the page's new document ends it. Each document's ready state is
        // read from the page (its own frame's realm may not answer while its parser waits).
        const cases = [
          ['child frame', () => child.setContent(html), 'waiting for frame load state',
            () => page.evaluate(() => document.querySelector('iframe').contentDocument.readyState)],
          ['page', () => page.setContent(html), 'waiting for load state', () => page.evaluate(() => document.readyState)],
        ];
        for (const [name, call, doing, readyState] of cases) {
          const { ms, error } = await timed(call);
          if (!error) {
            assert.ok(held === 'image' && browser === 'chromium', `${name}, ${held}: resolved`);
            assert.strictEqual(await readyState(), 'complete', `${name}, ${held}`);
            continue;
          }
          assert.strictEqual(error.message, timeoutOf(1500, doing), `${name}, ${held}`);
          assert.ok(ms >= 1400 && ms < 1500 + 5000, `${name}, ${held}: ended after ${ms} ms`);
          assert.notStrictEqual(await readyState(), 'complete', `${name}, ${held}`);
        }
        await page.close();
      }
    });

    await t.test('dragTo on a page busy past its time-out fails by then and no pointer event follows', async () => {
      const page = await context.newPage();
      await page.goto(server.url('/drag'));
      // Busy for 8 s from right after this answer.
      await page.evaluate(() => { setTimeout(() => { const end = Date.now() + 8000; while (Date.now() < end); }, 0); });
      const { ms, error } = await timed(() => page.locator('#from').dragTo(page.locator('#to'), { timeout: 1000 }));
      assert.ok(error, 'dragTo rejects');
      assert.strictEqual(error.message, timeoutOf(1000, 'dragTo'));
      assert.ok(ms < 1000 + 5000, `dragTo ended after ${ms} ms`);
      // Answered once the page is free again; a late drag would show by then, or a little after.
      assert.strictEqual(await page.evaluate(() => window.pointers), 0);
      await page.waitForTimeout(500);
      assert.strictEqual(await page.evaluate(() => window.pointers), 0);
      // Free again, the drag goes through.
      await page.locator('#from').dragTo(page.locator('#to'), { timeout: 5000 });
      assert.ok(await page.evaluate(() => window.pointers) > 0);
      await page.close();
    });

    await t.test('a read on a page whose script never yields ends by its time-out', async () => {
      // Each read: its name in the time-out, the call with the default alone, the call with its own time-out.
      const reads = [
        ['textContent', (p) => p.textContent('#t'), (p, o) => p.textContent('#t', o)],
        ['textContent', (p) => p.locator('#t').textContent(), (p, o) => p.locator('#t').textContent(o)],
        ['innerText', (p) => p.innerText('#t'), (p, o) => p.locator('#t').innerText(o)],
        ['getAttribute', (p) => p.getAttribute('#t', 'title'), (p, o) => p.locator('#t').getAttribute('title', o)],
        ['inputValue', (p) => p.inputValue('#i'), (p, o) => p.inputValue('#i', o)],
        ['isVisible', (p) => p.isVisible('#t'), (p, o) => p.locator('#t').isVisible(o)],
        ['title', (p) => p.title()],
        ['content', (p) => p.content()],
        ['count', (p) => p.locator('#t').count()],
        ['title', (p) => p.mainFrame().title()],
      ];
      const page = await context.newPage();
      await page.goto(server.url('/drag'));
      await page.evaluate(() => { setTimeout(() => { for (;;); }, 0); });
      // All of a batch at once, each with its handler attached before anything else is awaited:
      // first bounded by the default, then by their own time-outs past a far default.
      const batches = [
        ['default', 2000, (withDefault) => withDefault],
        ['own', 60000, (withDefault, withOwn) => withOwn && ((p) => withOwn(p, { timeout: 2000 }))],
      ];
      for (const [how, defaultMs, pick] of batches) {
        page.setDefaultTimeout(defaultMs);
        const runs = [];
        for (const [name, withDefault, withOwn] of reads) {
          const call = pick(withDefault, withOwn);
          if (call) runs.push(timed(() => call(page)).then((r) => ({ ...r, name })));
        }
        for (const { ms, error, name } of await Promise.all(runs)) {
          assert.ok(error, `${name} (${how} time-out) rejects`);
          assert.strictEqual(error.message, timeoutOf(2000, name), `${name} (${how} time-out)`);
          assert.ok(ms < 2000 + 5000, `${name} (${how} time-out) ended after ${ms} ms`);
        }
      }
      await page.close();
    });

    await t.test('a click on a link to a slow or silent server returns after the post-click wait', async () => {
      // The click is done once its input is dispatched; what follows (the hit-target check and the
      // wait for the navigation it started, 2 s at most together) cannot hold it until the commit.
      const links = { 'answers after 6 s': '#slow', 'never answers': '#mute' };
      for (const [server_, link] of Object.entries(links)) {
        for (const options of [{}, { noWaitAfter: true }]) {
          const page = await context.newPage();
          await page.goto(server.url('/links'));
          const what = `${server_}, ${JSON.stringify(options)}`;
          const { ms, error } = await timed(() => page.click(link, options));
          assert.ok(!error, `${what}: ${error}`);
          assert.ok(ms < 5000, `${what}: click resolved after ${ms} ms`);
          await page.close();
        }
      }
    });

    // Chromium holds every command bound for a page's renderer (Runtime, DOM,
    // Page.getFrameTree, Page.createIsolatedWorld), from every session, while a
    // navigation of its main frame waits for the server's answer; only browser-side
    // commands (Input.*, Page.getNavigationHistory, Page.stopLoading) are answered.
    // Raw CDP: after a click on a link to a silent server, Runtime.evaluate on the
    // page's session, and on a session attached afterwards, had no reply in 3 s.
    const heldByChromium = browser === 'chromium'
      ? 'Chromium fault: Runtime.evaluate gets no reply while a main-frame navigation awaits its server'
      : false;
    await t.test('after a click that starts a navigation to a silent server, the page still evaluates',
      { todo: heldByChromium }, async () => {
        const page = await context.newPage();
        await page.goto(server.url('/links'));
        await page.click('#mute');
        const evaluated = page.evaluate(() => location.pathname).then((value) => ({ value }), (error) => ({ error }));
        const settled = await Promise.race([evaluated,
          new Promise((resolve) => { setTimeout(() => resolve({ pending: true }), 5000); })]);
        assert.deepStrictEqual(settled, { value: '/links' });
        await page.close();
      });

    await t.test('an evaluation after a click on a link to a slow server answers in one of the two documents', async () => {
      const page = await context.newPage();
      await page.goto(server.url('/links'));
      await page.click('#slow');
      const { ms, value, error } = await timed(() => page.evaluate(() => location.pathname));
      assert.ok(!error, String(error));
      assert.ok(['/links', '/slow'].includes(value), value);
      assert.ok(ms < WELL_BEFORE_DEFAULT_MS, `evaluate took ${ms} ms`);
      await page.close();
    });

    await t.test('Infinity is no limit for the default time-outs and reads back as Infinity', async () => {
      // The context's default would end the waits below at once, were the page's own not kept.
      const own = b.newContext();
      const page = await own.newPage();
      await page.goto(server.url('/'));
      own.setDefaultTimeout(300);
      assert.strictEqual(page.defaultTimeout, 300);
      page.setDefaultTimeout(Infinity);
      assert.strictEqual(page.defaultTimeout, Infinity);
      page.setDefaultTimeout(300);
      assert.strictEqual(page.defaultTimeout, 300);
      page.setDefaultTimeout(Infinity);
      // Without limit, a wait goes on past where any default would end it,
      // until the page goes.
      const waiting = page.locator('#late').click();
      const settled = await Promise.race([waiting.then(() => 'resolved', () => 'rejected'),
        new Promise((resolve) => setTimeout(() => resolve('pending'), 1500))]);
      assert.strictEqual(settled, 'pending');
      await page.evaluate(() => { document.body.insertAdjacentHTML('beforeend', '<button id=late>late</button>'); });
      await waiting;
      // The navigation time-out of Infinity is no limit either: the held load
      // is waited for until the page closes.
      page.setDefaultTimeout(300);
      page.setDefaultNavigationTimeout(Infinity);
      const held = page.goto(server.url('/held?infinite'));
      const early = await Promise.race([held.then(() => 'resolved', () => 'rejected'),
        new Promise((resolve) => setTimeout(() => resolve('pending'), 1500))]);
      assert.strictEqual(early, 'pending');
      await page.close();
      await assert.rejects(held, { message: closedAny });
      await own.close();
    });

    await t.test('launch ends by its time-out: the browser is killed and its folders removed', async () => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-mute-'));
      const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-launch-tmp-'));
      t.after(() => {
        fs.rmSync(dir, { recursive: true, force: true });
        fs.rmSync(tmp, { recursive: true, force: true });
      });
      // An executable that never speaks the protocol (its name says firefox, as a Firefox launch asks).
      const mute = path.join(dir, `mute-${browser}-firefox.sh`);
      fs.writeFileSync(mute, '#!/bin/sh\nwhile :; do sleep 1; done\n', { mode: 0o755 });
      const script = `
        const k = require(process.env.KESTRUNE_ROOT);
        const start = Date.now();
        k[process.env.BROWSER]().launch({ executablePath: process.env.MUTE, timeout: 2000 })
          .then(() => console.log(JSON.stringify({ resolved: true })),
                (e) => console.log(JSON.stringify({ message: e.message, ms: Date.now() - start })));`;
      const run = await runChild(script, { KESTRUNE_ROOT: root, BROWSER: browser, MUTE: mute, TMPDIR: tmp });
      assert.ok(!run.error, `${run.error}\n${run.stderr}`);
      const outcome = JSON.parse(run.stdout.trim());
      assert.strictEqual(outcome.message, timeoutOf(2000, `launching ${browser}`));
      assert.ok(outcome.ms >= 1900 && outcome.ms < WELL_BEFORE_DEFAULT_MS, `rejected after ${outcome.ms} ms`);
      assert.deepStrictEqual(processesNaming(mute), [], 'no process of the launch is left');
      assert.deepStrictEqual(fs.readdirSync(tmp), [], 'no folder of the launch is left');
    });

    await t.test('a wait whose browser closes settles and keeps nothing alive', async () => {
      const script = `
        const k = require(process.env.KESTRUNE_ROOT);
        (async () => {
          const b = await k[process.env.BROWSER]().launch();
          const page = await b.newContext().newPage();
          await page.goto(process.env.PAGE_URL);
          const opened = page.waitForEvent('websocket').then(
            (ws) => ws.waitForEvent('close', Infinity).then(() => 'closed', (e) => e.message),
            (e) => 'no socket: ' + e.message);
          await page.evaluate((url) => { window.s = new WebSocket(url); }, process.env.WS_URL);
          setTimeout(() => b.close(), 500);
          console.log(await opened);
        })();`;
      const run = await runChild(script, {
        KESTRUNE_ROOT: root, BROWSER: browser, PAGE_URL: server.url('/'), WS_URL: server.url('/ws').replace('http', 'ws'),
      });
      assert.ok(!run.error, `the script exits by itself: ${run.error}\n${run.stderr}`);
      if (browser === 'firefox') {
        assert.strictEqual(run.stdout.trim(), `no socket: ${FIREFOX_REFUSES.webSocket}`);
      } else {
        // The socket's close, when the browser reports it on its way out; else the page's end.
        assert.match(run.stdout.trim(), /^(closed|TargetClosedError: Target page, context or browser has been closed)$/);
      }
    });
  });
}
