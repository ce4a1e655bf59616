'use strict';
// Calls that a browser's end or a page's end must not leave waiting: a browser killed
// while calls wait on its page, a page renderer that crashes under an evaluation, and a
// page whose own script never yields while a call with a time-out waits on it.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const k = require(path.join(__dirname, '..', '..'));

const CLOSED = /^TargetClosedError: Target page, context or browser has been closed/;
const CRASHED = 'TargetClosedError: Target page, context or browser has been closed: target crashed';
// Generous: the calls these tests end used to wait 30 s or more.
const PROMPTLY_MS = 5000;

// Every process now running: pid, parent pid and command line. Chromium rewrites the
// command line of the processes it forks, so the arguments are read as one text.
function processTable() {
  const table = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (fields[0] === 'Z') continue;
      const command = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').replace(/\0/g, ' ');
      table.push({ pid: Number(entry), ppid: Number(fields[1]), command });
    } catch { /* ended meanwhile */ }
  }
  return table;
}

// The pids of this process's children.
function childPids() {
  return new Set(processTable().filter((p) => p.ppid === process.pid).map((p) => p.pid));
}

// Launches `browser` and finds its main process: the one child of this process that the
// launch added.
async function launchWithPid(browser) {
  const before = childPids();
  const b = await k[browser]().launch();
  const added = [...childPids()].filter((pid) => !before.has(pid));
  assert.strictEqual(added.length, 1, `the launch added ${added.length} child processes`);
  return { b, pid: added[0] };
}

// The page renderers among the descendants of `root` (the browser's own interface
// renderers left out).
function pageRenderers(root) {
  const table = processTable();
  const family = new Set([root]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of table) {
      if (!family.has(p.pid) && family.has(p.ppid)) {
        family.add(p.pid);
        grew = true;
      }
    }
  }
  return table.filter((p) => family.has(p.pid) && / --type=renderer /.test(` ${p.command} `) &&
    !p.command.includes('--top-chrome-webui')).map((p) => p.pid);
}

// What `promise` settles with, and the milliseconds it took from `since`.
async function settled(promise, since) {
  const outcome = await promise.then((value) => ({ value }), (error) => ({ error }));
  return { ...outcome, elapsed: Date.now() - since() };
}

const PAGE = '<title>ends</title><button id=off disabled>off</button>';

for (const browser of testBrowsers()) {
  test(`${browser}: a killed browser ends every call waiting on its page at once`, async (t) => {
    const server = await startServer({ routes: { '/': { body: PAGE } } });
    t.after(() => server.close());
    const calls = [
      ['page.waitForSelector', (page) => page.waitForSelector('#never', { timeout: 30000 })],
      ['locator.click', (page) => page.locator('#off').click({ timeout: 30000 })],
      ["page.waitForEvent('popup')", (page) => page.waitForEvent('popup', 30000)],
      ['page.evaluate', (page) => page.evaluate('new Promise(() => {})')],
    ];
    for (const [name, call] of calls) {
      await t.test(name, async () => {
        const { b, pid } = await launchWithPid(browser);
        try {
          const page = await b.newPage();
          await page.goto(server.url('/'));
          // The page's engine is set up: an evaluation goes out at once.
          await page.evaluate('0');
          let killedAt = 0;
          let settledEarly = false;
          const waiting = call(page);
          waiting.then(() => { settledEarly = killedAt === 0; }, () => { settledEarly = killedAt === 0; });
          // One round trip on the page: the call has started.
          await page.evaluate('1');
          assert.strictEqual(settledEarly, false, `${name} settled before the kill`);
          killedAt = Date.now();
          process.kill(pid, 'SIGKILL');
          const r = await settled(waiting, () => killedAt);
          assert.ok(r.error, `${name} resolved after its browser was killed`);
          assert.match(r.error.message, CLOSED, name);
          assert.ok(r.elapsed < PROMPTLY_MS, `${name} rejected ${r.elapsed} ms after the kill`);
        } finally {
          await b.close().catch(() => {});
        }
      });
    }
  });

  test(`${browser}: a time-out bounds a call on a page whose script never yields`, async (t) => {
    const server = await startServer({ routes: { '/': { body: '<title>busy</title><p id=p>p</p>' } } });
    t.after(() => server.close());
    const b = await k[browser]().launch();
    t.after(() => b.close());
    const busy = await b.newPage();
    await busy.goto(server.url('/'));
    // The loop starts once this evaluation has answered.
    await busy.evaluate('setTimeout(() => { for (;;) {} }, 0)');
    const calls = [
      ['locator.evaluate', () => busy.locator('#p').evaluate((p) => p.id, undefined, { timeout: 2000 }),
        /^TimeoutError: Timeout 2000ms exceeded/],
      ['page.waitForFunction', () => busy.waitForFunction('true', 2000),
        /^TimeoutError: Timeout 2000ms exceeded while waiting for function: true$/],
    ];
    for (const [name, call, message] of calls) {
      const started = Date.now();
      const r = await settled(call(), () => started);
      assert.ok(r.error, `${name} resolved on a page that never yields`);
      assert.match(r.error.message, message, name);
      assert.ok(r.elapsed < 2000 + PROMPTLY_MS, `${name} rejected after ${r.elapsed} ms`);
    }
    // Firefox runs every page in one content process (its launch preferences say so),
    // which the loop holds: only Chromium has another page to turn to.
    if (browser === 'chromium') {
      const fresh = await b.newPage();
      await fresh.goto(server.url('/'));
      assert.strictEqual(await fresh.evaluate('6 * 7'), 42);
    }
    const closing = Date.now();
    const closed = await settled(busy.close(), () => closing);
    assert.ok(!closed.error, `closing the busy page failed: ${closed.error?.message}`);
    assert.ok(closed.elapsed < PROMPTLY_MS, `closing the busy page took ${closed.elapsed} ms`);
    assert.strictEqual(busy.isClosed(), true);
  });
}

for (const browser of testBrowsers(['chromium'])) {
  test(`${browser}: a crashed renderer ends the evaluation waiting on it, and other pages go on`, async (t) => {
    const server = await startServer({ routes: { '/': { body: PAGE } } });
    t.after(() => server.close());
    const { b, pid } = await launchWithPid(browser);
    t.after(() => b.close());
    const page = await b.newPage();
    await page.goto(server.url('/'));
    const renderers = pageRenderers(pid);
    assert.ok(renderers.length > 0, 'no page renderer found');
    const waiting = page.evaluate('new Promise(() => {})');
    const killedAt = Date.now();
    for (const renderer of renderers) process.kill(renderer, 'SIGKILL');
    const r = await settled(waiting, () => killedAt);
    assert.ok(r.error, 'the evaluation resolved after its renderer was killed');
    assert.strictEqual(r.error.message, CRASHED);
    assert.ok(r.elapsed < PROMPTLY_MS, `the evaluation rejected ${r.elapsed} ms after the kill`);
    // The crashed page answers nothing more, at once.
    const asked = Date.now();
    const again = await settled(page.evaluate('1'), () => asked);
    assert.strictEqual(again.error?.message, CRASHED);
    assert.ok(again.elapsed < PROMPTLY_MS, `a later call on the crashed page took ${again.elapsed} ms`);
    assert.strictEqual(b.isConnected(), true);
    const fresh = await b.newPage();
    await fresh.goto(server.url('/'));
    assert.strictEqual(await fresh.evaluate('6 * 7'), 42);
    await page.close();
    assert.strictEqual(page.isClosed(), true);
  });
}
