'use strict';
// Pages as ordinary sites make them: a frame from another site, local storage restored
// for sites whose root is not a page, the wheel over a scrolling panel, masks built from
// any locator, element captures below the fold, taps on a page opened earlier, and the
// element states that locators, frames and element handles agree on.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');
const { decodePng } = require('./support/png');

const ROOT = path.join(__dirname, '..', '..');
const k = require(ROOT);

// The colour of one pixel as [r, g, b].
function pixel(image, x, y) {
  return image.pixel(x, y).slice(0, 3);
}
const MAGENTA = [255, 0, 255];

const STATES_PAGE = `
  <fieldset disabled><input id="in-fieldset"></fieldset>
  <input id="plain"><input id="readonly" readonly><input id="disabled" disabled>
  <div id="aria-on" role="checkbox" aria-checked="true">on</div>
  <div id="aria-off" role="checkbox" aria-checked="false">off</div>
  <input id="box" type="checkbox" checked>
  <div id="aria-disabled" role="button" aria-disabled="true">b</div>
  <button id="button">go</button>
  <div id="editable" contenteditable="true">e</div>`;

// [element id, query, expected answer]
const STATE_CASES = [
  ['in-fieldset', 'isDisabled', true],
  ['in-fieldset', 'isEnabled', false],
  ['in-fieldset', 'isEditable', false],
  ['plain', 'isEditable', true],
  ['plain', 'isEnabled', true],
  ['readonly', 'isEditable', false],
  ['readonly', 'isEnabled', true],
  ['disabled', 'isDisabled', true],
  ['aria-on', 'isChecked', true],
  ['aria-off', 'isChecked', false],
  ['box', 'isChecked', true],
  ['aria-disabled', 'isDisabled', true],
  ['aria-disabled', 'isEnabled', false],
  ['button', 'isEnabled', true],
  ['editable', 'isEditable', true],
];

const WHEEL_PAGE = `<style>body { margin: 0; height: 3000px }
  #panel { position: absolute; left: 300px; top: 50px; width: 200px; height: 200px; overflow: auto }
  #panel div { height: 2000px }</style>
  <div id="panel"><div>tall</div></div>
  <script>window.scrolled = new Promise((resolve) => {
    document.getElementById('panel').addEventListener('scroll', () => resolve('panel'), { once: true });
    window.addEventListener('scroll', () => resolve('document'), { once: true });
  });</script>`;

const MASK_PAGE = `<style>body { margin: 0; background: white } .box { width: 100px; height: 40px; margin: 10px }
  button { display: block; border: 0; background: #0a0; color: #0a0 } p { background: #00a; color: #00a }
  li { list-style: none; background: #aa0; color: #aa0 } iframe { border: 0; width: 200px; height: 80px }</style>
  <button class="box">Pay now</button>
  <p class="box">Secret text</p>
  <ul style="margin: 0; padding: 0"><li class="box">one</li><li class="box">two</li></ul>
  <iframe id="inner" srcdoc="<style>body{margin:0}</style><span id='x' style='display:block;width:100px;height:40px;background:#a00'></span>"></iframe>`;

const FAR_PAGE = `<style>body { margin: 0 } #far { position: absolute; top: 3000px; left: 20px; width: 60px;
  height: 40px; background: rgb(0, 0, 255); border: 10px solid rgb(255, 0, 0); padding: 5px }
  #near { margin: 20px; width: 60px; height: 40px; background: rgb(0, 0, 255); border: 10px solid rgb(255, 0, 0); padding: 5px }
  </style><div id="near"></div><div id="far"></div>`;

for (const browser of testBrowsers()) {
  test(`${browser}: pages as ordinary sites make them`, async (t) => {
    const server = await startServer({
      routes: {
        '/states': { body: STATES_PAGE },
        '/wheel': { body: WHEEL_PAGE },
        '/masks': { body: MASK_PAGE },
        '/far': { body: FAR_PAGE },
      },
    });
    const b = await k[browser]().launch();
    t.after(async () => {
      await b.close();
      await server.close();
    });

    await t.test('locators, frames and element handles agree on element states', async () => {
      const page = await b.newPage();
      await page.goto(server.url('/states'));
      const frame = page.mainFrame();
      for (const [id, query, expected] of STATE_CASES) {
        const selector = `#${id}`;
        const handle = await page.$(selector);
        const answers = {
          locator: await page.locator(selector)[query](),
          frame: await frame[query](selector),
          handle: await handle[query](),
        };
        assert.deepStrictEqual(answers, { locator: expected, frame: expected, handle: expected }, `${query} ${selector}`);
      }
      await page.close();
    });

    await t.test('the wheel scrolls what is under the pointer', async () => {
      const page = await b.newPage();
      await page.goto(server.url('/wheel'));
      await page.mouse.move(400, 150);
      await page.mouse.wheel(0, 400);
      assert.strictEqual(await page.evaluate('scrolled'), 'panel');
      assert.strictEqual(await page.evaluate('window.scrollY'), 0);
      await page.close();
    });

    await t.test('masks from any locator paint over their elements', async () => {
      const page = await b.newPage();
      await page.setViewportSize({ width: 400, height: 400 });
      await page.goto(server.url('/masks'));
      const mask = [
        page.getByRole('button', { name: 'Pay now' }),
        page.getByText('Secret text'),
        page.locator('li >> nth=1'),
        page.frameLocator('#inner').locator('#x'),
      ];
      const image = decodePng(await page.screenshot({ mask }));
      const centre = async (locator) => {
        const box = await locator.boundingBox();
        return [Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2)];
      };
      const button = await centre(page.locator('button'));
      const text = await centre(page.locator('p'));
      const second = await centre(page.locator('li').nth(1));
      const first = await centre(page.locator('li').nth(0));
      const frameBox = await page.locator('#inner').boundingBox();
      const inFrame = [Math.round(frameBox.x + 50), Math.round(frameBox.y + 20)];
      for (const [name, at] of [['getByRole', button], ['getByText', text], ['nth=', second], ['frame locator', inFrame]]) {
        assert.deepStrictEqual(pixel(image, ...at), MAGENTA, name);
      }
      // What no mask matched keeps its colour, and the boxes are gone afterwards.
      assert.deepStrictEqual(pixel(image, ...first), [0xaa, 0xaa, 0]);
      assert.strictEqual(await page.evaluate('document.querySelectorAll("[class^=__zq_mask]").length'), 0);
      const plain = decodePng(await page.screenshot());
      assert.deepStrictEqual(pixel(plain, ...button), [0, 0xaa, 0]);
      // A mask that matches nothing masks nothing; one that cannot be resolved fails the capture.
      await page.screenshot({ mask: [page.locator('#none'), page.frameLocator('#none').locator('x')] });
      await assert.rejects(page.screenshot({ mask: [page.locator('internal:nonsense=1')] }));
      await page.close();
    });

    await t.test('an element captures with its border wherever it is', async () => {
      const page = await b.newPage();
      await page.setViewportSize({ width: 400, height: 300 });
      await page.goto(server.url('/far'));
      for (const id of ['far', 'near']) {
        const image = decodePng(await page.locator(`#${id}`).screenshot());
        // 60 + 2 * 5 padding + 2 * 10 border.
        assert.deepStrictEqual([image.width, image.height], [90, 70], id);
        assert.deepStrictEqual(pixel(image, 2, 2), [255, 0, 0], `${id} border`);
        assert.deepStrictEqual(pixel(image, 45, 35), [0, 0, 255], `${id} inside`);
      }
      await page.close();
    });

    await t.test('local storage is restored for sites whose root is no page, without asking them', async () => {
      // One origin answers 404 with an empty body, the other redirects away.
      const missing = await startServer({ routes: { '/': { status: 404, body: '' } } });
      const moved = await startServer({ routes: { '/': { status: 302, headers: { location: server.url('/states') } } } });
      t.after(async () => {
        await missing.close();
        await moved.close();
      });
      const origins = [
        { origin: missing.origin, localStorage: [{ name: 'k', value: 'missing' }] },
        { origin: moved.origin, localStorage: [{ name: 'k', value: 'moved' }, { name: 'two', value: '2' }] },
      ];
      const context = await b.newContext({ storageState: { cookies: [], origins } });
      const page = await context.newPage();
      for (const [site, expected] of [[missing, ['missing', null]], [moved, ['moved', '2']]]) {
        // The server answers this page itself, not its root.
        site.route('/page', { body: '<p>page</p>' });
        await page.goto(site.url('/page'));
        assert.deepStrictEqual(await page.evaluate('[localStorage.getItem("k"), localStorage.getItem("two")]'), expected);
        assert.deepStrictEqual(site.requests.map((r) => r.path).filter((p) => p === '/'), [], site.origin);
      }
      // Nothing went into the site the redirect leads to.
      await page.goto(server.url('/states'));
      assert.strictEqual(await page.evaluate('localStorage.length'), 0);
      await context.close();
    });
  });
}

// Chromium keeps cross-site frames in the page's process and taps every page of a context.
for (const browser of testBrowsers(['chromium'])) {
  test(`${browser}: a frame from another site and taps on an earlier page`, async (t) => {
    const server = await startServer({
      routes: {
        '/widget': {
          body: `<label>Card number <input id="card"></label><button id="pay" onclick="this.textContent = 'paid'">Pay</button>
            <script>fetch('/api').then((r) => r.text()).then((t) => { document.body.dataset.api = t; });</script>`,
        },
        '/touch': {
          body: `<div id="pad" style="width: 300px; height: 300px"></div><script>
            window.touched = new Promise((resolve) => document.addEventListener('touchstart', () => resolve(true)));</script>`,
        },
      },
    });
    const crossSite = `http://localhost:${server.port}/widget`;
    server.route('/shop', { body: `<h1>Shop</h1><iframe id="pay-frame" src="${crossSite}"></iframe>` });
    const b = await k[browser]().launch();
    t.after(async () => {
      await b.close();
      await server.close();
    });

    await t.test('the frame is listed, driven, routed and gets the init scripts', async () => {
      const context = await b.newContext();
      await context.route('**/api', (route) => route.fulfill({ body: 'routed', contentType: 'text/plain' }));
      await context.addInitScript('window.initRan = location.host');
      const page = await context.newPage();
      await page.goto(server.url('/shop'));
      const inner = page.frameLocator('#pay-frame');
      await inner.getByLabel('Card number').fill('4242');
      await inner.locator('#pay').click();
      await inner.locator('body[data-api="routed"]').waitFor();
      const frame = page.frames().find((f) => f.url() === crossSite);
      assert.ok(frame, page.frames().map((f) => f.url()).join(' '));
      assert.deepStrictEqual(await frame.evaluate('[document.querySelector("#card").value, '
        + 'document.querySelector("#pay").textContent, document.body.dataset.api, window.initRan]'),
      ['4242', 'paid', 'routed', `localhost:${server.port}`]);
      await context.close();
    });

    await t.test('tap works on the first of two pages', async () => {
      const context = await b.newContext({ hasTouch: true });
      const first = await context.newPage();
      await first.goto(server.url('/touch'));
      const second = await context.newPage();
      await second.goto(server.url('/touch'));
      await first.touchscreen.tap(50, 50);
      assert.strictEqual(await first.evaluate('touched'), true);
      await first.locator('#pad').tap();
      await context.close();
    });
  });
}
