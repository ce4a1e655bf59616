'use strict';
// What waits on a page when its browser, its context or the page itself ends: every wait
// and call ends at once with the closed-target text (and the reason the closer gave),
// whatever its own time-out, and nothing keeps Node alive after the browser's close.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const root = path.join(__dirname, '..', '..');
const k = require(root);

const CLOSED = 'TargetClosedError: Target page, context or browser has been closed';
// Generous: the waits these tests end used to run to their time-out, or for ever.
const PROMPTLY_MS = 10000;
// A finite time-out far beyond PROMPTLY_MS, so that a wait that ends by it is told apart.
const LONG_MS = 40000;

// A page whose load never completes: its image is never answered.
// No icon is fetched: the waits for network events are armed once the page's traffic is over.
// Each page's image has its own URL, so that no browser waits for another page's request.
let images = 0;
const hanging = () => `<title>hangs</title><link rel=icon href="data:,"><img src="/hang?${++images}"><p id=p>p</p>`;

async function until(check) {
  for (const started = Date.now(); !check();) {
    assert.ok(Date.now() - started < 30000, 'the page never asked for its image');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

function hangingServer() {
  return startServer({
    hook: (req) => (req.path === '/hang' ? new Promise(() => {}) : req.path === '/' ? { body: hanging() } : undefined),
  });
}

// Every wait of the table for one time-out (a number, or undefined for the default),
// each with the text it must end with: `closed(reason)` for the closed-target text.
function armWaits(page, browser, timeout) {
  const kinds = ['console', 'request', 'response', 'requestfinished', 'popup', 'dialog', 'download',
    'filechooser', 'pageerror', 'frameattached', 'framenavigated', 'load', 'domcontentloaded'];
  if (browser === 'chromium') kinds.push('websocket');
  const waits = kinds.map((kind) => [`waitForEvent('${kind}')`, page.waitForEvent(kind, timeout), 'closed']);
  waits.push(
    ['waitForRequest', page.waitForRequest('**/never', timeout), 'page closed while waiting for request'],
    ['waitForResponse', page.waitForResponse('**/never', timeout), 'page closed while waiting for response'],
    ['waitForNavigation', page.waitForNavigation(timeout), 'closed'],
    ['waitForUrl', page.waitForUrl('**/never'), 'closed'],
    ["waitForLoadState('load')", page.waitForLoadState('load'), 'closed'],
    ['waitForSelector', page.waitForSelector('#never', { timeout }), 'closed'],
    ['locator.waitFor', page.locator('#never').waitFor({ timeout: timeout === 0 ? undefined : timeout }), 'closed'],
    ['waitForFunction', page.waitForFunction('false', timeout), 'closed'],
  );
  // Each outcome is taken at once: no rejection goes unhandled while the test awaits.
  return waits.map(([name, promise, expected]) => {
    const outcome = { name, expected, settledAt: 0 };
    outcome.done = promise.then(
      (value) => { outcome.settledAt = Date.now(); outcome.value = value; },
      (error) => { outcome.settledAt = Date.now(); outcome.error = error; });
    return outcome;
  });
}

const CLOSERS = [
  { name: 'browser.close', reason: 'all done', own: true, close: ({ b }) => b.close({ reason: 'all done' }) },
  { name: 'context.close', reason: null, close: ({ context }) => context.close() },
  { name: 'page.close', reason: 'page done', close: ({ pages }) => Promise.all(pages.map((p) => p.close({ reason: 'page done' }))) },
];

for (const browser of testBrowsers()) {
  test(`${browser}: an end reaches every wait at once, whatever its time-out`, async (t) => {
    const server = await hangingServer();
    t.after(() => server.close());
    const shared = await k[browser]().launch();
    t.after(() => shared.close());
    for (const closer of CLOSERS) {
      await t.test(closer.name, async () => {
        const b = closer.own ? await k[browser]().launch() : shared;
        try {
          const context = b.newContext();
          const pages = [];
          const outcomes = [];
          // One page for each time-out: the waits that take the page's default take it from there.
          for (const timeout of [LONG_MS, 0, Infinity]) {
            const page = await context.newPage();
            page.setDefaultTimeout(timeout);
            const hangs = server.requests.filter((r) => r.path === '/hang').length;
            await page.goto(server.url('/'), { waitUntil: 'domcontentloaded' });
            // The image's request has reached the server, and the browser has told of it.
            await until(() => server.requests.filter((r) => r.path === '/hang').length > hangs);
            await page.evaluate('1');
            pages.push(page);
            for (const o of armWaits(page, browser, timeout)) {
              o.name += ` (${timeout})`;
              outcomes.push(o);
            }
          }
          // One round trip on each page: every wait has started, and none has ended.
          for (const page of pages) await page.evaluate('1');
          const early = outcomes.filter((o) => o.settledAt !== 0).map((o) => o.name);
          assert.deepStrictEqual(early, [], 'waits that ended before the close');
          const closing = Date.now();
          await closer.close({ b, context, pages });
          await Promise.all(outcomes.map((o) => o.done));
          const closedText = closer.reason ? `${CLOSED}: ${closer.reason}` : null;
          for (const o of outcomes) {
            assert.ok(o.error, `${o.name} resolved after ${closer.name}`);
            if (o.expected === 'closed') {
              if (closedText) assert.strictEqual(o.error.message, closedText, o.name);
              else assert.ok(o.error.message.startsWith(CLOSED), `${o.name}: ${o.error.message}`);
            } else {
              assert.strictEqual(o.error.message, o.expected, o.name);
            }
            const elapsed = o.settledAt - closing;
            assert.ok(elapsed < PROMPTLY_MS, `${o.name} ended ${elapsed} ms after ${closer.name}`);
          }
          // The close event itself is the page's last.
          for (const page of pages) assert.strictEqual(page.isClosed(), true);
        } finally {
          if (closer.own) await b.close();
        }
      });
    }
  });

  test(`${browser}: nothing keeps Node alive once the browser's close has resolved`, async (t) => {
    const server = await hangingServer();
    t.after(() => server.close());
    const script = `
      const k = require(${JSON.stringify(root)});
      (async () => {
        const b = await k[${JSON.stringify(browser)}]().launch();
        const page = await b.newPage();
        await page.goto(${JSON.stringify(server.url('/'))}, { waitUntil: 'domcontentloaded' });
        page.setDefaultTimeout(0);
        const waits = [page.waitForEvent('console', 60000), page.waitForEvent('popup', 0),
          page.waitForEvent('dialog', Infinity), page.waitForRequest('**/never', 0),
          page.waitForRequest(() => false, 0), page.waitForLoadState('load'),
          page.locator('#never').waitFor({ timeout: 60000 })];
        for (const w of waits) w.catch(() => {});
        await page.evaluate('1');
        await b.close();
        process.stdout.write(String(Date.now()) + '\\n');
      })();
    `;
    const child = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const guard = setTimeout(() => child.kill('SIGKILL'), 120000);
    const exited = await new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal, at: Date.now() })));
    clearTimeout(guard);
    assert.strictEqual(exited.signal, null, `the child was still running after 120 s: ${err}`);
    assert.strictEqual(exited.code, 0, err);
    const closedAt = Number(out.trim());
    assert.ok(closedAt > 0, `no close time printed: ${out} ${err}`);
    assert.ok(exited.at - closedAt < PROMPTLY_MS, `the child exited ${exited.at - closedAt} ms after its browser's close`);
  });

  test(`${browser}: calls on ended pages answer the closed-target error with the reason given`, async (t) => {
    const server = await startServer({ routes: { '/': { body: '<title>t</title><button id=b>b</button>' } } });
    t.after(() => server.close());
    const shared = await k[browser]().launch();
    t.after(() => shared.close());

    // A page closed with a reason: every later call on it, its frames, locators, handles
    // and devices carries the reason.
    const page = await shared.newPage();
    await page.goto(server.url('/'));
    const handle = await page.$('#b');
    const frame = page.mainFrame();
    await page.close({ reason: 'finished here' });
    const calls = [
      ['page.evaluate', () => page.evaluate('1')],
      ['page.evaluate (function)', () => page.evaluate(() => 1)],
      ['page.goto', () => page.goto(server.url('/'))],
      ['page.title', () => page.title()],
      ['page.click', () => page.click('#b')],
      ['mouse.down', () => page.mouse.down()],
      ['mouse.move', () => page.mouse.move(1, 1)],
      ['keyboard.press', () => page.keyboard.press('a')],
      ['frame.evaluate', () => frame.evaluate('1')],
      ['locator.textContent', () => page.locator('#b').textContent()],
      ['elementHandle.textContent', () => handle.textContent()],
      ['waitForEvent', () => page.waitForEvent('console')],
    ];
    for (const [name, call] of calls) {
      await assert.rejects(call(), { message: `${CLOSED}: finished here` }, name);
    }

    // A browser closed with a reason: its pages' calls carry it.
    const own = await k[browser]().launch();
    const ownPage = await own.newPage();
    await ownPage.goto(server.url('/'));
    await own.close({ reason: 'browser gone' });
    for (const [name, call] of [
      ['page.goto', () => ownPage.goto(server.url('/'))],
      ['page.evaluate', () => ownPage.evaluate('1')],
      ['mouse.down', () => ownPage.mouse.down()],
      ['locator.click', () => ownPage.locator('#b').click()],
    ]) {
      await assert.rejects(call(), { message: `${CLOSED}: browser gone` }, name);
    }
  });

  test(`${browser}: a dialog of a closed page, and an evaluation its page's close ends`, async (t) => {
    const server = await startServer({ routes: { '/': { body: '<title>t</title>' } } });
    t.after(() => server.close());
    const b = await k[browser]().launch();
    t.after(() => b.close());

    const page = await b.newPage();
    await page.goto(server.url('/'));
    const dialogShown = page.waitForEvent('dialog');
    const alerted = page.evaluate('alert("hi")').catch((e) => e);
    const dialog = await dialogShown;
    await page.close();
    await alerted;
    await assert.rejects(dialog.accept(), (e) => e.message.startsWith(CLOSED), 'dialog.accept after its page closed');
    await assert.rejects(dialog.dismiss(), (e) => e.message.startsWith(CLOSED), 'dialog.dismiss after its page closed');

    // A page whose own script never yields: its close still ends the evaluation waiting on it.
    const busy = await b.newPage();
    await busy.goto(server.url('/'));
    // The first sets up the page's engine on its way; the second, sent once
    // that is done, goes out at once from this thread.
    const pending = [busy.evaluate('new Promise(() => {})')];
    const outcomes = [pending[0].then(() => null, (e) => e)];
    await busy.evaluate('0');
    pending.push(busy.evaluate('new Promise(() => {})'));
    outcomes.push(pending[1].then(() => null, (e) => e));
    const looping = busy.evaluate('setTimeout(() => { for (;;) {} }, 0)');
    await looping;
    const closing = Date.now();
    await busy.close();
    for (const [i, outcome] of outcomes.entries()) {
      const error = await outcome;
      assert.ok(error, `evaluation ${i} resolved`);
      assert.ok(error.message.startsWith(CLOSED), error.message);
      assert.ok(Date.now() - closing < PROMPTLY_MS, `evaluation ${i} ended ${Date.now() - closing} ms after the close`);
    }
  });
}
