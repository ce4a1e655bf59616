'use strict';
// Frames of another site in a Chromium the library connects to. Such a browser,
// started as the README starts it, isolates sites: a frame of another site runs
// in a process of its own, reached only through a session of its own. The frame
// is listed with its name and URL, on pages the library opens and on pages it
// adopts, across reloads; fill, click, textContent and evaluate work in it, and
// a click reaches the frame's element (the frame tells its parent page).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { browserExecutable, testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const ROOT = path.join(__dirname, '..', '..');
const k = require(ROOT);

// The inner document: a field, a button that reports a trusted click and the
// field's value to the parent page, and a text.
const INNER = `<style>body { margin: 0 }</style>
  <input id="i" style="position: absolute; left: 5px; top: 80px">
  <button id="b" style="position: absolute; left: 23px; top: 17px; width: 90px; height: 40px">b</button>
  <p id="t" style="position: absolute; top: 120px">inner text</p>
  <script>document.getElementById('b').addEventListener('click', (e) => {
    if (e.isTrusted) parent.postMessage('clicked:' + document.getElementById('i').value, '*');
  });</script>`;

// The outer document records what its frames report.
const RECORD = `<script>window.got = []; addEventListener('message', (e) => got.push(e.data));</script>`;
const FRAME_STYLE = 'position: absolute; left: 40px; top: 30px; border: 6px solid #000; padding: 4px; width: 340px; height: 250px';

// Polls until `check` gives a truthy value, at most `ms` (a guard; the
// condition is what the test waits for).
async function until(check, what, ms = 20000) {
  for (const end = Date.now() + ms; ;) {
    const value = await check();
    if (value) return value;
    assert.ok(Date.now() < end, `timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// A Chromium started as the README's connect example starts it (site
// isolation on), showing `startUrl`; its whole process group is killed and its
// profile folder removed after the test, whatever happened.
async function outsideChromium(t, startUrl) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-connected-frames-'));
  const child = spawn(browserExecutable('chromium').path, [
    '--headless', '--no-sandbox', '--remote-debugging-port=0', `--user-data-dir=${profile}`, '--no-first-run',
    '--disable-background-networking', '--disable-component-update', startUrl,
  ], { stdio: 'ignore', detached: true });
  let ended = false;
  const exited = new Promise((resolve) => child.once('exit', () => { ended = true; resolve(); }));
  t.after(async () => {
    try { process.kill(-child.pid, 'SIGKILL'); } catch { /* already gone */ }
    await exited;
    for (const end = Date.now() + 5000; Date.now() < end;) {
      try { process.kill(-child.pid, 0); } catch { break; }
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 5, retryDelay: 50 });
  });
  const portFile = path.join(profile, 'DevToolsActivePort');
  await until(() => {
    assert.strictEqual(ended, false, 'the outside browser ended before it listened');
    return fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').includes('\n');
  }, 'the outside browser to listen', 60000);
  return fs.readFileSync(portFile, 'utf8').split('\n')[0];
}

// Two servers, two sites: the page on 127.0.0.1, the frame on localhost.
async function servers(t) {
  const inner = await startServer({ routes: { '/inner': { body: INNER } } });
  const outer = await startServer({ routes: { '/same': { body: '<p id="t">same site</p>' } } });
  t.after(async () => {
    await inner.close();
    await outer.close();
  });
  const innerUrl = `http://localhost:${inner.port}/inner`;
  outer.route('/outer', { body: `${RECORD}<iframe id="cross" name="cross" style="${FRAME_STYLE}" src="${innerUrl}"></iframe>` });
  outer.route('/nav', { body: `${RECORD}<iframe id="nav" name="nav" style="${FRAME_STYLE}" src="${outer.url('/same')}"></iframe>` });
  return { inner, outer, innerUrl };
}

// The frame of `url` once the page lists it.
function listed(page, url, label) {
  return until(() => page.frames().find((f) => f.url() === url), `${label}: a frame of ${url} to be listed`);
}

// Every operation in the cross-site frame, through page.frame(...) and through a
// frame locator; each click must reach the frame's button (its report arrives).
async function operate(page, label) {
  const frame = page.frame('cross');
  assert.ok(frame, `${label}: the frame is found by its name`);
  assert.strictEqual(await frame.evaluate('location.href'), frame.url(), label);
  assert.strictEqual(await frame.evaluate(() => document.getElementById('t').textContent), 'inner text', label);
  const reports = await page.evaluate('window.got.length');

  await frame.fill('#i', 'by frame');
  assert.strictEqual(await frame.textContent('#t'), 'inner text', label);
  await frame.click('#b');
  await page.waitForFunction(`window.got.length === ${reports + 1}`);

  const inner = page.frameLocator('#cross');
  await inner.locator('#i').fill('by locator');
  assert.strictEqual(await inner.locator('#t').textContent(), 'inner text', label);
  assert.strictEqual(await inner.locator('#i').evaluate((el) => el.value), 'by locator', label);
  await inner.locator('#b').click();
  await page.waitForFunction(`window.got.length === ${reports + 2}`);
  assert.deepStrictEqual(await page.evaluate(`window.got.slice(${reports})`), ['clicked:by frame', 'clicked:by locator'], label);
}

// Once the page and its frame have drawn after coming to the front: before
// that the browser may not yet hit-test the frame's new place in the page.
async function presented(page, frame) {
  const drawn = '() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))';
  await page.evaluate(`(${drawn})()`);
  await frame.evaluate(`(${drawn})()`);
}

async function checkPage(page, innerUrl, label) {
  const frame = await listed(page, innerUrl, label);
  await presented(page, frame);
  assert.strictEqual(frame.name(), 'cross', `${label}: the frame's name`);
  assert.strictEqual(frame.parentFrame().url(), page.mainFrame().url(), `${label}: the frame's parent`);
  await operate(page, label);
  await page.reload();
  const again = await listed(page, innerUrl, `${label} after a reload`);
  await presented(page, again);
  assert.strictEqual(again.name(), 'cross', `${label} after a reload: the frame's name`);
  await operate(page, `${label} after a reload`);
}

for (const browser of testBrowsers(['chromium'])) {
  test(`${browser}: a connected browser's frames of another site, on opened and adopted pages`, async (t) => {
    const { outer, innerUrl } = await servers(t);
    const shown = outer.url('/outer');
    const port = await outsideChromium(t, shown);
    const b = await k.chromium().connectOverCdp(`http://127.0.0.1:${port}`, { timeout: 60000 });
    t.after(() => b.close());

    // The adopted page first: a browser started without the launch flags
    // throttles a tab once another is in front, and the frames of another
    // site in a tab brought back to the front may not draw again for long.
    const adopted = await until(async () => (await b.defaultContext().pages()).find((p) => p.url() === shown),
      'the shown page to be adopted');
    await checkPage(adopted, innerUrl, 'adopted page');

    const opened = await b.newPage();
    await opened.goto(shown);
    await checkPage(opened, innerUrl, 'opened page');
  });

  test(`${browser}: a connected browser's frame navigated from its page's site to another and back`, async (t) => {
    const { outer, innerUrl } = await servers(t);
    const port = await outsideChromium(t, 'about:blank');
    const b = await k.chromium().connectOverCdp(`http://127.0.0.1:${port}`, { timeout: 60000 });
    t.after(() => b.close());
    const page = await b.newPage();
    await page.goto(outer.url('/nav'));
    const sameUrl = outer.url('/same');
    const steps = [['same site', sameUrl, 'same site'], ['other site', innerUrl, 'inner text'], ['same site again', sameUrl, 'same site']];
    for (const [label, url, text] of steps) {
      await page.evaluate(`document.getElementById('nav').src = ${JSON.stringify(url)}`);
      const frame = await listed(page, url, label);
      assert.strictEqual(frame.name(), 'nav', label);
      assert.strictEqual(await until(() => frame.textContent('#t').catch(() => null), `${label}: the text`), text, label);
      assert.strictEqual(await page.frameLocator('#nav').locator('#t').textContent(), text, label);
      assert.strictEqual(await frame.evaluate('location.href'), url, label);
    }
  });
}
