'use strict';
// Raw input in JavaScript: the page's own input methods, its Mouse, Keyboard and
// Touchscreen objects, each seen through the page's event log; the screencast's frames, the
// tracing switches and the locator picker; and a script that uses them ending by itself.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { FIREFOX_REFUSES, testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const ROOT = path.join(__dirname, '..', '..');
const k = require(ROOT);

// Every pointer, key and touch event as "type:button:detail@x,y", "type:key" or
// "type:target@x,y#finger"; `seen(prefix)` resolves once an entry starts with the prefix.
const INPUT_PAGE = `<style>body { margin: 0 } #pad { position: absolute; left: 0; top: 0; width: 400px; height: 300px }
  #t { position: absolute; left: 0; top: 320px }</style>
  <div id="pad"></div><input id="t">
  <script>
    window.log = [];
    const waiters = [];
    const note = (entry) => { log.push(entry); for (const w of waiters.splice(0)) w(); };
    window.seen = (prefix) => new Promise((resolve) => {
      const check = () => log.some((e) => e.startsWith(prefix)) ? resolve(log.slice()) : waiters.push(check);
      check();
    });
    const at = (e) => Math.round(e.clientX) + ',' + Math.round(e.clientY);
    for (const type of ['mousedown', 'mouseup', 'click', 'dblclick']) {
      document.addEventListener(type, (e) => note(type + ':' + e.button + ':' + e.detail + '@' + at(e)), true);
    }
    document.addEventListener('mousemove', (e) => note('mousemove@' + at(e)), true);
    document.addEventListener('wheel', (e) => note('wheel:' + e.deltaX + ',' + e.deltaY), { capture: true, passive: true });
    for (const type of ['keydown', 'keyup']) document.addEventListener(type, (e) => note(type + ':' + e.key), true);
    // A touch is named by its place among the touch identifiers the page has seen
    // ("#1" for the first finger): browsers number them as they like.
    const fingers = [];
    for (const type of ['touchstart', 'touchend']) {
      document.addEventListener(type, (e) => {
        const touch = e.changedTouches[0];
        if (!fingers.includes(touch.identifier)) fingers.push(touch.identifier);
        note(type + ':' + e.target.id + '@' + touch.clientX + ',' + touch.clientY + '#'
          + (fingers.indexOf(touch.identifier) + 1));
      }, true);
    }
  </script>`;

// A button whose own handlers log what reaches it, and a page that keeps repainting.
const PICKER_PAGE = `<style>#go { position: absolute; left: 20px; top: 20px; width: 120px; height: 40px }</style>
  <button id="go">Go there</button>
  <script>
    window.log = [];
    const go = document.getElementById('go');
    for (const type of ['mousedown', 'mouseup', 'click']) go.addEventListener(type, () => log.push(type));
  </script>`;
const ANIMATED_PAGE = `<div id="box" style="width: 50px; height: 50px"></div>
  <script>
    let n = 0;
    (function paint() { document.getElementById('box').style.background = n++ % 2 ? 'red' : 'blue'; requestAnimationFrame(paint); })();
  </script>`;

for (const browser of testBrowsers()) {
  test(`${browser}: raw input, screencast, tracing and the picker`, async (t) => {
    const server = await startServer({
      routes: {
        '/input': { body: INPUT_PAGE },
        '/picker': { body: PICKER_PAGE },
        '/animated': { body: ANIMATED_PAGE },
      },
    });
    const b = await k[browser]().launch();
    t.after(async () => {
      await b.close();
      await server.close();
    });
    const page = await b.newContext().newPage();

    // Runs each case on a fresh log: [act, entries expected in this order] or
    // [act, {message}] for a rejection that sends no input; `wait` names the entry to
    // wait for when the browser delivers the event after the command has answered.
    async function runCases(cases) {
      for (const [act, expected, wait] of cases) {
        await page.evaluate('log.length = 0');
        if (!Array.isArray(expected)) {
          await assert.rejects(act(), expected, String(act));
          assert.deepStrictEqual(await page.evaluate('log'), [], String(act));
          continue;
        }
        assert.strictEqual(await act(), undefined, String(act));
        const log = await page.evaluate(`seen(${JSON.stringify(wait ?? expected[expected.length - 1])})`);
        const kept = log.filter((e) => expected.includes(e));
        assert.deepStrictEqual(kept, expected, `${act}: ${log}`);
      }
    }

    await t.test('page input by coordinates and key names', async () => {
      await page.goto(server.url('/input'));
      await runCases([
        [() => page.clickAt(100, 50, 'ignored'), ['mousedown:0:1@100,50', 'mouseup:0:1@100,50', 'click:0:1@100,50']],
        [() => page.clickAtOpts(110, 60, 'right'), ['mousedown:2:1@110,60', 'mouseup:2:1@110,60']],
        [() => page.clickAtOpts(120, 70, 'left', null), ['mousedown:0:1@120,70', 'click:0:1@120,70']],
        [() => page.clickAtOpts(120, 70, 'left', 2.9), ['mousedown:0:2@120,70', 'click:0:2@120,70', 'dblclick:0:2@120,70']],
        [() => page.clickAtOpts(1, 1, 'left', -1), { message: 'click_count must be non-negative' }],
        // Just above the signed 32-bit range: wraps to a negative count.
        [() => page.clickAtOpts(1, 1, 'left', 2 ** 31), { message: 'click_count must be non-negative' }],
        [() => page.mouseDown(130, 80), ['mousemove@130,80', 'mousedown:0:1@130,80']],
        [() => page.mouseUp(131, 81, null), ['mousemove@131,81', 'mouseup:0:1@131,81']],
        [() => page.moveMouse(140, 90), ['mousemove@140,90']],
        [() => page.moveMouseSmooth(0, 0, 40, 40, undefined), ['mousemove@40,40']],
        [() => page.moveMouseSmooth(0, 0, 40, 40, -3), { message: 'steps must be non-negative' }],
        [() => page.mouseWheel(0, 120), ['wheel:0,120']],
      ]);
      // Several moves on the way, not one jump.
      await page.evaluate('log.length = 0');
      await page.moveMouseSmooth(10, 10, 90, 90);
      assert.ok((await page.evaluate('log.filter((e) => e.startsWith("mousemove")).length')) > 2);

      await page.focus('#t');
      await runCases([
        [() => page.pressKey('a'), ['keydown:a', 'keyup:a']],
        [() => page.pressKey('Shift+B'), ['keydown:Shift', 'keydown:B', 'keyup:B', 'keyup:Shift']],
      ]);
      // A fraction of a millisecond is accepted; the time-out only guards the typing.
      await page.typeText('#t', 'hi', { delay: -5, timeout: 20000.9 });
      assert.strictEqual(await page.evaluate('document.querySelector("#t").value'), 'aBhi');
      await assert.rejects(page.typeText('#missing', 'x', { timeout: 250.9 }),
        { message: /^TimeoutError: Timeout 250ms exceeded/ });

      // Conversion failures throw at once, before anything is sent.
      for (const call of [() => page.clickAtOpts(1, 1), () => page.moveMouse(1), () => page.moveMouse('1', 2),
        () => page.mouseDown(1, 1, 3), () => page.pressKey(1), () => page.typeText('#t', 'x', { delay: 'slow' })]) {
        assert.throws(call, (e) => typeof e.message === 'string', String(call));
      }
      assert.throws(() => page.typeText('#t', 'x', { delay: 'slow' }), { message: / on TypeOptions\.delay$/ });
    });

    await t.test('Mouse, Keyboard and Touchscreen', async () => {
      await page.goto(server.url('/input'));
      const [one, two] = [page.mouse, page.mouse];
      assert.notStrictEqual(one, two);
      assert.ok(one instanceof k.Mouse && page.keyboard instanceof k.Keyboard && page.touchscreen instanceof k.Touchscreen);
      for (const Class of [k.Mouse, k.Keyboard, k.Touchscreen]) {
        assert.throws(() => new Class(), { message: 'Class contains no `constructor`, can not new it!' });
      }
      assert.strictEqual(page.video(), null);
      // The device getters sit among the page's members, which stay in byte order.
      const names = Object.getOwnPropertyNames(k.Page.prototype).filter((n) => n !== 'constructor');
      assert.deepStrictEqual(names, [...names].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)));
      for (const name of ['mouse', 'keyboard', 'touchscreen']) {
        assert.strictEqual(typeof Object.getOwnPropertyDescriptor(k.Page.prototype, name).get, 'function', name);
      }
      assert.deepStrictEqual(Object.getOwnPropertyNames(k.Keyboard.prototype),
        ['constructor', 'down', 'insertText', 'press', 'type', 'up']);
      assert.throws(() => one.click('10', 20), (e) => typeof e.message === 'string');
      assert.throws(() => k.Mouse.prototype.move.call(page.keyboard, 1, 1), (e) => typeof e.message === 'string');

      await runCases([
        // Two objects of one page share its mouse position.
        [async () => { await one.move(50, 60); await two.down(); return two.up({ button: 'left', clickCount: 'x'.length }); },
          ['mousedown:0:1@50,60', 'mouseup:0:1@50,60']],
        // Started together, presses and releases reach the page in the order of the calls.
        [async () => { await Promise.all([one.down(), two.up(), one.down({ button: 'right' }), two.up({ button: 'right' })]); },
          ['mousedown:0:1@50,60', 'mouseup:0:1@50,60', 'mousedown:2:1@50,60', 'mouseup:2:1@50,60']],
        [() => one.click(10, 20), ['mousedown:0:1@10,20', 'click:0:1@10,20']],
        [() => one.click(10, 20, { clickCount: -3 }), ['mousedown:0:1@10,20', 'click:0:1@10,20']],
        [() => one.click(10, 20, { clickCount: 2.9 }), ['mousedown:0:2@10,20', 'dblclick:0:2@10,20']],
        [() => one.move(70, 80, null), ['mousemove@70,80']],
        [() => one.move(70, 80, -1), { message: 'steps must be non-negative' }],
        [() => one.wheel(0, 60), ['wheel:0,60']],
        // A tap is the browser's touch: the touch events, then the mouse events and the click it stands for.
        [() => page.touchscreen.tap(200, 100),
          ['touchstart:pad@200,100#1', 'touchend:pad@200,100#1', 'mousedown:0:1@200,100', 'click:0:1@200,100']],
      ]);
      // The button name goes to the browser as given.
      await assert.rejects(one.click(1, 1, { button: 'Left' }), { message: /mouse button/ });

      const keyboard = page.keyboard;
      await page.focus('#t');
      await runCases([
        [() => keyboard.press('a', null), ['keydown:a', 'keyup:a']],
        [() => keyboard.press('b', { delay: 12.7 }), ['keydown:b', 'keyup:b']],
        [() => keyboard.press('Shift+C', { delay: 5 }), ['keydown:Shift', 'keydown:C', 'keyup:C', 'keyup:Shift']],
        [async () => { await keyboard.down('Shift'); return keyboard.up('Shift'); }, ['keydown:Shift', 'keyup:Shift']],
        [() => keyboard.type('{Enter}', { namedKeys: true }), ['keydown:Enter', 'keyup:Enter']],
        [() => keyboard.type('{x', { namedKeys: true, delay: 1 }), ['keydown:{', 'keydown:x']],
      ]);
      await keyboard.type('{Enter}');
      await keyboard.insertText('!');
      assert.strictEqual(await page.evaluate('document.querySelector("#t").value'), 'abC{x{Enter}!');
      assert.throws(() => keyboard.press('a', { delay: null }), { message: / on KeyDelayOptions\.delay$/ });
      assert.throws(() => keyboard.type('a', { namedKeys: 1 }), { message: / on KeyTypeOptions\.namedKeys$/ });
      assert.throws(() => keyboard.press(1), (e) => typeof e.message === 'string');
      assert.throws(() => page.touchscreen.tap(1), (e) => typeof e.message === 'string');
    });

    await t.test('a click with a delay counts its presses', async () => {
      await page.goto(server.url('/input'));
      // A delay takes the press-pause-release path.
      await runCases([
        [() => page.mouse.click(15, 25, { clickCount: 2, delay: -5 }),
          ['mousedown:0:1@15,25', 'click:0:1@15,25', 'mousedown:0:2@15,25', 'click:0:2@15,25', 'dblclick:0:2@15,25']],
        [() => page.mouse.dblclick(30, 40, { button: 'left', delay: 1 }), ['click:0:1@30,40', 'click:0:2@30,40', 'dblclick:0:2@30,40']],
      ]);
    });

    await t.test('tracing starts and stops; Firefox refuses it', async () => {
      if (browser === 'firefox') {
        await assert.rejects(page.startTracing(), { message: FIREFOX_REFUSES.tracing });
        await assert.rejects(page.stopTracing(), { message: FIREFOX_REFUSES.tracing });
        return;
      }
      assert.strictEqual(await page.startTracing(), undefined);
      assert.strictEqual(await page.stopTracing(), undefined);
    });

    await t.test('screencast frames reach the callback until it is stopped', async () => {
      await page.goto(server.url('/animated'));
      const refusals = [
        [() => page.startScreencast(256, 100, 100, () => {}), { message: 'quality must fit in u8 (0-100)' }],
        [() => page.startScreencast(-1, 100, 100, () => {}), { message: 'quality must fit in u8 (0-100)' }],
        [() => page.startScreencast(50, '100', 100, () => {}), (e) => typeof e.message === 'string'],
        [() => page.startScreencast(50, 100, 100, 'not a function'), (e) => typeof e.message === 'string'],
      ];
      for (const [call, expected] of refusals) assert.throws(call, expected, String(call));

      // Resolves the returned promise once `count` frames have come.
      const collector = (count) => {
        const frames = [];
        let done;
        const enough = new Promise((resolve) => { done = resolve; });
        const callback = function (frame) {
          frames.push({ frame, self: this });
          if (frames.length === count) done();
        };
        return { frames, enough, callback };
      };
      const first = collector(3);
      assert.strictEqual(await page.startScreencast(255, 320, 240, first.callback), undefined);
      await first.enough;
      for (const { frame, self } of first.frames) {
        assert.deepStrictEqual(Object.keys(frame), ['frame', 'timestamp']);
        assert.ok(Buffer.isBuffer(frame.frame) && frame.frame[0] === 0xff && frame.frame[1] === 0xd8);
        assert.strictEqual(typeof frame.timestamp, 'number');
        assert.strictEqual(self, undefined);
      }
      assert.strictEqual(await page.stopScreencast(), undefined);
      // The stop resolves once its frames have reached the callback: none comes after,
      // nor does a later screencast's, which go to its own callback.
      const atStop = first.frames.length;
      const second = collector(6);
      await page.startScreencast(50, 320, 240, second.callback);
      await second.enough;
      await page.stopScreencast();
      const atSecondStop = second.frames.length;
      await page.evaluate('new Promise((resolve) => setTimeout(resolve, 300))');
      assert.strictEqual(first.frames.length, atStop, 'frames reached the first callback after its stop');
      assert.strictEqual(second.frames.length, atSecondStop, 'frames reached the second callback after its stop');

      // A page busy in its own script holds a capture back; the stop does not wait for it.
      const third = collector(1);
      await page.startScreencast(50, 320, 240, third.callback);
      await third.enough;
      const busyMs = 20000;
      const started = page.waitForEvent('console');
      const busy = page.evaluate(`(() => { console.log('busy'); const end = Date.now() + ${busyMs}; while (Date.now() < end) {} })()`);
      busy.catch(() => {});
      await started;
      const stopAt = Date.now();
      await page.stopScreencast();
      const took = Date.now() - stopAt;
      assert.ok(took < busyMs / 2, `the stop took ${took} ms while the page was busy for ${busyMs} ms`);
      await busy;
    });

    await t.test('the picker takes a trusted click the page never sees', async () => {
      await page.goto(server.url('/picker'));
      const ready = 'window.__zqPickerReady === true';
      const untilReady = async () => {
        while (!(await page.evaluate(ready)));
      };
      assert.strictEqual(await page.cancelPickLocator(), undefined);

      const picked = page.pickLocator();
      await untilReady();
      // An untrusted click passes through to the page; the trusted one is swallowed.
      await page.evaluate('document.getElementById("go").click()');
      assert.deepStrictEqual(await page.evaluate('log'), ['click']);
      await page.clickAt(60, 40);
      const locator = await picked;
      assert.ok(locator instanceof k.Locator && locator.isStrict);
      assert.strictEqual(await locator.textContent(), 'Go there');
      assert.deepStrictEqual(await page.evaluate('log'), ['click']);
      assert.strictEqual(await page.evaluate('window.__zqPicker'), false);

      // The pick may reject before the cancel has answered: its check is attached first.
      const cancelled = assert.rejects(page.pickLocator(),
        { message: 'interrupted: pickLocator: cancelled before a selection was made' });
      await untilReady();
      assert.strictEqual(await page.cancelPickLocator(), undefined);
      await cancelled;
    });
  });

  test(`${browser}: a script with listeners, a route and a screencast ends after browser.close()`, async () => {
    const server = await startServer({ routes: { '/': { body: ANIMATED_PAGE } } });
    try {
      const script = `
        const k = require(${JSON.stringify(ROOT)});
        (async () => {
          const b = await k[${JSON.stringify(browser)}]().launch();
          const context = b.newContext();
          await context.route((url) => url.endsWith('/never'), (route) => route.abort());
          const page = await context.newPage();
          page.on('console', () => {});
          page.on('load', () => {});
          let frames = 0;
          let first;
          const framed = new Promise((resolve) => { first = resolve; });
          await page.goto(${JSON.stringify(server.url('/'))});
          // The screencast does not keep the process alive: a timer does while waiting.
          const alive = setInterval(() => {}, 1000);
          await page.startScreencast(50, 200, 200, () => { frames += 1; first(); });
          await framed;
          clearInterval(alive);
          await b.close();
          console.log('closed after frames');
        })().catch((e) => { console.error(e); process.exitCode = 1; });`;
      const child = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'pipe', 'pipe'] });
      let out = '';
      child.stdout.on('data', (d) => { out += d; });
      child.stderr.on('data', (d) => { out += d; });
      const bound = setTimeout(() => child.kill('SIGKILL'), 90000);
      const [code, signal] = await new Promise((resolve) => child.on('exit', (c, s) => resolve([c, s])));
      clearTimeout(bound);
      assert.deepStrictEqual([code, signal], [0, null], out);
      assert.match(out, /closed after frames/);
    } finally {
      await server.close();
    }
  });
}
