'use strict';
// What every browser does alike, each case seen in the page or at the server:
// touch taps, permissions, Basic authentication, the screen size, files given
// as bytes, a persistent profile, counted clicks, drags, refused bad input and
// a page whose browser went.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { FIREFOX_REFUSES, testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const k = require(path.join(__dirname, '..', '..'));

const PAGE = `<style>body { margin: 0 } #b { position: absolute; left: 0; top: 0; width: 200px; height: 100px }
  #src { position: absolute; left: 0; top: 120px; width: 80px; height: 80px }
  #dst { position: absolute; left: 200px; top: 120px; width: 80px; height: 80px }
  #f { position: absolute; top: 220px } #pick { position: absolute; top: 260px }</style>
  <button id="b">b</button><div id="src" draggable="true">s</div><div id="dst">d</div><input type="file" id="f">
  <button id="pick" onclick="document.querySelector('#f').click()">pick</button>
  <script>
    window.log = [];
    for (const type of ['touchstart', 'touchend', 'click', 'dblclick', 'drop']) {
      document.addEventListener(type, (e) => log.push(type + ':' + e.target.id + ':' + (e.detail ?? '')), true);
    }
    for (const type of ['dragenter', 'dragover']) document.addEventListener(type, (e) => e.preventDefault());
  </script>`;

// Three buttons, each logging as "id:type[:pointerType]" every touch, pointer and
// mouse event that reaches it; `clicked(id)` resolves with the log once that
// button has its click.
const TOUCH_PAGE = `<style>body { margin: 0 } button { position: absolute; top: 20px; width: 100px; height: 60px }</style>
  <button id="a" style="left: 20px">a</button><button id="b" style="left: 160px">b</button>
  <button id="c" style="left: 300px">c</button>
  <script>
    window.log = [];
    const waiters = [];
    window.clicked = (id) => new Promise((resolve) => {
      const check = () => log.includes(id + ':click:touch') ? resolve(log.slice()) : waiters.push(check);
      check();
    });
    const types = ['touchstart', 'touchmove', 'touchend', 'touchcancel', 'pointerover', 'pointerenter', 'pointerdown',
      'pointermove', 'pointerup', 'pointercancel', 'pointerout', 'pointerleave', 'gotpointercapture', 'lostpointercapture',
      'mouseover', 'mouseenter', 'mousemove', 'mousedown', 'mouseup', 'mouseout', 'mouseleave', 'click', 'dblclick',
      'contextmenu'];
    for (const button of document.querySelectorAll('button')) {
      for (const type of types) {
        button.addEventListener(type, (e) => {
          log.push(button.id + ':' + type + (e.pointerType ? ':' + e.pointerType : ''));
          for (const w of waiters.splice(0)) w();
        });
      }
    }
  </script>`;

// What one finger's tap gives the element under it, in order: the pointer events
// of the touch, the touch events, then the mouse events the touch stands in for
// and the click.
const TAP_SEQUENCE = ['pointerover:touch', 'pointerenter:touch', 'pointerdown:touch', 'touchstart',
  'gotpointercapture:touch', 'pointerup:touch', 'lostpointercapture:touch', 'pointerout:touch', 'pointerleave:touch',
  'touchend', 'mouseover', 'mouseenter', 'mousemove', 'mousedown', 'mouseup', 'click:touch'];

// HTML drag-and-drop lists: fruits to drag, a basket that takes them as moves,
// a shelf that takes them leaving the effect as the drag began, and a zone that
// refuses drops. The page notes, in order, the drag events of the drag (as
// "type@id"; repeats of one collapsed), the data the drop found, the effect
// dragend reports and where the items are; `ended()` resolves with that once
// the dragend came.
const LISTS_PAGE = `<style>body { margin: 0 } ul, #refuse { position: absolute; top: 10px; width: 140px;
  min-height: 120px; margin: 0; padding: 4px; list-style: none; background: #eee }
  #fruits { left: 10px } #basket { left: 180px } #shelf { left: 350px } #refuse { left: 520px }
  li { height: 30px; margin: 2px; background: #ccc }</style>
  <ul id="fruits"><li id="apple" draggable="true">Apple</li><li id="pear" draggable="true">Pear</li></ul>
  <ul id="basket"><li id="bread">Bread</li></ul><ul id="shelf"></ul><div id="refuse">no</div>
  <script>
    let report, waiters;
    window.reset = () => { report = { events: [], data: null, effect: null }; waiters = []; };
    reset();
    const ids = (list) => Array.from(document.getElementById(list).children, (li) => li.id);
    window.ended = () => new Promise((resolve) => waiters.push(resolve));
    for (const type of ['dragstart', 'dragenter', 'dragover', 'dragleave', 'drop', 'dragend']) {
      document.addEventListener(type, (e) => {
        const entry = type + '@' + (e.target.id || e.target.nodeName);
        if (report.events[report.events.length - 1] !== entry) report.events.push(entry);
      }, true);
    }
    for (const li of document.querySelectorAll('#fruits li')) {
      li.addEventListener('dragstart', (e) => {
        e.dataTransfer.setData('text/plain', li.id);
        e.dataTransfer.setData('application/x-fruit', li.textContent);
        e.dataTransfer.effectAllowed = 'move';
      });
      li.addEventListener('dragend', (e) => {
        report.effect = e.dataTransfer.dropEffect;
        report.lists = { fruits: ids('fruits'), basket: ids('basket'), shelf: ids('shelf') };
        for (const w of waiters.splice(0)) w(report);
      });
    }
    for (const list of [document.getElementById('basket'), document.getElementById('shelf')]) {
      list.addEventListener('dragenter', (e) => e.preventDefault());
      list.addEventListener('dragover', (e) => {
        e.preventDefault();
        if (list.id === 'basket') e.dataTransfer.dropEffect = 'move';
      });
      list.addEventListener('drop', (e) => {
        e.preventDefault();
        const id = e.dataTransfer.getData('text/plain');
        report.data = [id, e.dataTransfer.getData('application/x-fruit'), Array.from(e.dataTransfer.types)];
        list.appendChild(document.getElementById(id));
      });
    }
  </script>`;

const AUTH = `Basic ${Buffer.from('user:secret').toString('base64')}`;

for (const browser of testBrowsers()) {
  test(`${browser}: taps, permissions, credentials, screen, uploads, clicks, drags and bad input`, async (t) => {
    const server = await startServer({
      routes: { '/page': { body: PAGE }, '/touch': { body: TOUCH_PAGE }, '/lists': { body: LISTS_PAGE },
        '/framed': { body: '<iframe src="/lists" style="margin: 20px; width: 720px; height: 200px"></iframe>' } },
      hook: (req, res) => {
        if (req.path !== '/auth') return undefined;
        if (req.headers.authorization === AUTH) {
          res.writeHead(200, { 'content-type': 'text/html' });
          res.end('<title>in</title>');
        } else {
          res.writeHead(401, { 'www-authenticate': 'Basic realm="test"', 'content-type': 'text/html' });
          res.end('<title>out</title>');
        }
        return undefined;
      },
    });
    const b = await k[browser]().launch();
    t.after(async () => {
      await b.close();
      await server.close();
    });
    const geolocation = 'navigator.permissions.query({ name: "geolocation" }).then((s) => s.state)';

    // [name, case]: each case opens what it needs in a context of its own.
    const cases = [
      ['tap', async (context) => {
        const page = await context.newPage();
        await page.goto(server.url('/page'));
        await page.tap('#b');
        await page.locator('#b').tap();
        const log = await page.evaluate('log');
        assert.deepStrictEqual(log.filter((e) => e.startsWith('touchstart:b')).length, 2, String(log));
        assert.deepStrictEqual(log.filter((e) => e.startsWith('click:b')).length, 2, String(log));
      }],
      ['every kind of tap gives the page what a finger gives', async (context) => {
        const page = await context.newPage();
        await page.goto(server.url('/touch'));
        const taps = [
          ['a', () => page.tap('#a')],
          ['b', () => page.locator('#b').tap()],
          ['c', () => page.touchscreen.tap(350, 50)],
        ];
        for (const [id, tap] of taps) {
          await tap();
          const log = await page.evaluate(`clicked(${JSON.stringify(id)})`);
          const own = log.filter((e) => e.startsWith(id + ':')).map((e) => e.slice(id.length + 1));
          assert.deepStrictEqual(own, TAP_SEQUENCE, `${id}: ${log}`);
        }
      }],
      ['permissions: granted for an origin, read by the page, cleared', async (context) => {
        const page = await context.newPage();
        await page.goto(server.url('/page'));
        assert.strictEqual(await page.evaluate(geolocation), 'prompt');
        await context.grantPermissions(['geolocation'], server.origin);
        assert.strictEqual(await page.evaluate(geolocation), 'granted');
        await context.clearPermissions();
        assert.strictEqual(await page.evaluate(geolocation), 'prompt');
      }],
      ['permissions: the context option reaches pages opened later', async () => {
        const context = b.newContext({ permissions: ['geolocation'] });
        const page = await context.newPage();
        await page.goto(server.url('/page'));
        assert.strictEqual(await page.evaluate(geolocation), 'granted');
        await context.close();
      }],
      ['httpCredentials option and setHTTPCredentials', async (context) => {
        const given = b.newContext({ httpCredentials: { username: 'user', password: 'secret' } });
        const response = await (await given.newPage()).goto(server.url('/auth'));
        assert.strictEqual(response.status(), 200);
        await given.close();
        // Credentials the server turns down leave the page its 401 answer.
        const wrong = b.newContext({ httpCredentials: { username: 'user', password: 'wrong' } });
        assert.strictEqual((await (await wrong.newPage()).goto(server.url('/auth'))).status(), 401);
        await wrong.close();
        const page = await context.newPage();
        await context.setHTTPCredentials({ username: 'user', password: 'secret' });
        assert.strictEqual((await page.goto(server.url('/auth'))).status(), 200);
        assert.strictEqual(await page.title(), 'in');
      }],
      ['screen', async () => {
        const context = b.newContext({ screen: { width: 1111, height: 777 } });
        const page = await context.newPage();
        await page.goto(server.url('/page'));
        assert.deepStrictEqual(await page.evaluate('[screen.width, screen.height]'), [1111, 777]);
        await context.close();
      }],
      ['files given as bytes: file input and file chooser', async (context) => {
        const page = await context.newPage();
        await page.goto(server.url('/page'));
        const names = 'Array.from(document.querySelector("#f").files).map((f) => f.name + ":" + f.size)';
        await page.locator('#f').setInputFiles({ name: 'one.txt', mimeType: 'text/plain', buffer: Buffer.from('one') });
        assert.deepStrictEqual(await page.evaluate(names), ['one.txt:3']);
        const waited = page.waitForEvent('filechooser');
        await page.locator('#pick').click();
        const chooser = await waited;
        await chooser.setFiles({ name: 'chosen.bin', mimeType: 'application/octet-stream', buffer: Buffer.from([1, 2]) });
        assert.deepStrictEqual(await page.evaluate(names), ['chosen.bin:2']);
      }],
      ['double clicks and a click delay', async (context) => {
        const page = await context.newPage();
        await page.goto(server.url('/page'));
        await page.mouse.dblclick(50, 50);
        await page.mouse.click(60, 50, { clickCount: 2, delay: 20 });
        await page.locator('#b').dblclick();
        const log = await page.evaluate('log');
        assert.deepStrictEqual(log.filter((e) => e.startsWith('dblclick')), ['dblclick:b:2', 'dblclick:b:2', 'dblclick:b:2'],
          String(log));
      }],
      ['a drag between two lists is dropped with its data; a zone that refuses it gets none', async (context) => {
        const page = await context.newPage();
        await page.goto(server.url('/lists'));
        // The drag's report, its events cut to those of the source's drag and of the
        // target: which elements the pointer passes on its way differs by browser.
        const drag = async (source, target) => {
          await page.evaluate('reset()');
          const ended = page.evaluate('ended()');
          ended.catch(() => {});
          await page.locator(`#${source}`).dragTo(page.locator(`#${target}`));
          const report = await ended;
          const own = report.events.filter((e) => e.endsWith(`@${target}`) || e === `dragstart@${source}`
            || e === `dragend@${source}`);
          return { ...report, events: own.filter((e, i) => e !== own[i - 1]) };
        };
        assert.deepStrictEqual(await drag('apple', 'basket'), {
          events: ['dragstart@apple', 'dragenter@basket', 'dragover@basket', 'drop@basket', 'dragend@apple'],
          data: ['apple', 'Apple', ['text/plain', 'application/x-fruit']],
          effect: 'move',
          lists: { fruits: ['pear'], basket: ['bread', 'apple'], shelf: [] },
        });
        // Over a zone whose dragover is not cancelled the drag ends without a drop.
        assert.deepStrictEqual(await drag('pear', 'refuse'), {
          events: ['dragstart@pear', 'dragenter@refuse', 'dragover@refuse', 'dragleave@refuse', 'dragend@pear'],
          data: null,
          effect: 'none',
          lists: { fruits: ['pear'], basket: ['bread', 'apple'], shelf: [] },
        });
        // A target that sets no effect gets the one the source allows.
        assert.deepStrictEqual(await drag('pear', 'shelf'), {
          events: ['dragstart@pear', 'dragenter@shelf', 'dragover@shelf', 'drop@shelf', 'dragend@pear'],
          data: ['pear', 'Pear', ['text/plain', 'application/x-fruit']],
          effect: 'move',
          lists: { fruits: [], basket: ['bread', 'apple'], shelf: ['pear'] },
        });
        // The page takes input afterwards, and a later drag goes through.
        await page.locator('#bread').click();
        assert.deepStrictEqual((await drag('pear', 'basket')).lists,
          { fruits: [], basket: ['bread', 'apple', 'pear'], shelf: [] });
      }],
      ['a drag inside a frame is dropped, or refused where Firefox does not carry it into the frame', async (context) => {
        const page = await context.newPage();
        await page.goto(server.url('/framed'));
        const lists = page.frameLocator('iframe');
        await lists.locator('#apple').waitFor();
        const frame = page.frames().find((f) => f.url() === server.url('/lists'));
        const ended = frame.evaluate('ended()');
        ended.catch(() => {});
        const dragged = lists.locator('#apple').dragTo(lists.locator('#basket'));
        if (browser === 'firefox') {
          await assert.rejects(dragged, { message: FIREFOX_REFUSES.frameDrag });
          assert.deepStrictEqual(await frame.evaluate('ids("basket")'), ['bread']);
          // The page takes input afterwards.
          await lists.locator('#bread').click();
          return;
        }
        await dragged;
        assert.deepStrictEqual((await ended).lists, { fruits: ['pear'], basket: ['bread', 'apple'], shelf: [] });
      }],
      ['bad input is refused', async (context) => {
        const page = await context.newPage();
        await page.goto(server.url('/page'));
        for (const url of ['', 'not a url', 'javascript:void 0']) {
          await assert.rejects(page.goto(url), (e) => !/^TimeoutError/.test(e.message), JSON.stringify(url));
        }
        assert.strictEqual(page.url(), server.url('/page'));
        await assert.rejects(page.mouse.move(NaN, NaN), { message: /Invalid parameters/ });
        await assert.rejects(page.mouse.click(Infinity, 0), { message: /Invalid parameters/ });
        await page.setViewportSize({ width: -5, height: 0 });
        assert.ok((await page.screenshot()).length > 0);
        await page.keyboard.press('');
        await page.keyboard.press('Shift+');
      }],
    ];
    for (const [name, run] of cases) {
      await t.test(name, async () => {
        const context = b.newContext();
        try {
          await run(context);
        } finally {
          await context.close();
        }
      });
    }

    await t.test('a page of a closed browser says so', async () => {
      const other = await k[browser]().launch();
      const page = await other.newContext().newPage();
      await page.goto(server.url('/page'));
      await other.close();
      await assert.rejects(page.locator('#b').click({ timeout: 3000 }), { message: /^TargetClosedError: / });
    });
  });

  test(`${browser}: a persistent profile keeps local storage across two launches`, async (t) => {
    const server = await startServer({ routes: { '/page': { body: '<p>p</p>' } } });
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-profile-'));
    t.after(async () => {
      await server.close();
      fs.rmSync(dir, { recursive: true, force: true });
    });
    const first = await k[browser]().launchPersistentContext(dir, { headless: true });
    const page = await first.newPage();
    await page.goto(server.url('/page'));
    await page.evaluate('localStorage.setItem("kept", "yes")');
    await first.close();
    const second = await k[browser]().launchPersistentContext(dir, { headless: true });
    try {
      const again = await second.newPage();
      await again.goto(server.url('/page'));
      assert.strictEqual(await again.evaluate('localStorage.getItem("kept")'), 'yes');
    } finally {
      await second.close();
    }
  });
}
