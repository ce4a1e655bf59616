'use strict';
// Locators and frame locators in JavaScript: builders, actions, queries, waits,
// evaluation and highlight.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const k = require(path.join(__dirname, '..', '..'));

test('the three classes list exactly their members, in byte order, writable, enumerable and configurable', () => {
  const frameLocator = ['first', 'frameLocator', 'getByAltText', 'getByLabel', 'getByPlaceholder', 'getByRole',
    'getByTestId', 'getByText', 'getByTitle', 'last', 'locator', 'nth', 'owner'];
  const frame = ['addScriptTag', 'addStyleTag', 'check', 'childFrames', 'click', 'content', 'dblclick', 'dispatchEvent',
    'dragAndDrop', 'evaluate', 'evaluateHandle', 'fill', 'focus', 'frameLocator', 'getAttribute', 'getByAltText',
    'getByLabel', 'getByPlaceholder', 'getByRole', 'getByTestId', 'getByText', 'getByTitle', 'goto', 'hover',
    'innerHTML', 'innerText', 'inputValue', 'isChecked', 'isDetached', 'isDisabled', 'isEditable', 'isEnabled',
    'isHidden', 'isMainFrame', 'isVisible', 'locator', 'name', 'page', 'parentFrame', 'press', 'selectOption',
    'setChecked', 'setContent', 'setInputFiles', 'tap', 'textContent', 'title', 'type', 'uncheck', 'url',
    'waitForLoadState', 'waitForSelector'];
  const locator = ['all', 'allInnerTexts', 'allTextContents', 'and', 'andLocator', 'ariaSnapshot', 'blur',
    'boundingBox', 'check', 'clear', 'click', 'contentFrame', 'count', 'dblclick', 'dispatchEvent', 'dragTo', 'drop',
    'elementHandle', 'elementHandles', 'evaluate', 'evaluateAll', 'evaluateHandle', 'fill', 'filter', 'first', 'focus',
    'frameLocator', 'getAttribute', 'getByAltText', 'getByLabel', 'getByPlaceholder', 'getByRole', 'getByTestId',
    'getByText', 'getByTitle', 'hideHighlight', 'highlight', 'hover', 'innerHTML', 'innerHtml', 'innerText',
    'inputValue', 'isAttached', 'isChecked', 'isDisabled', 'isEditable', 'isEnabled', 'isHidden', 'isStrict',
    'isVisible', 'last', 'locator', 'normalize', 'nth', 'or', 'orLocator', 'page', 'press', 'pressSequentially',
    'rightClick', 'screenshot', 'scrollIntoView', 'scrollIntoViewIfNeeded', 'selectOption', 'selectText', 'selector',
    'setChecked', 'setInputFiles', 'setStrict', 'tap', 'textContent', 'type', 'typeText', 'uncheck', 'waitFor'];
  const byteOrder = (names) => [...names].sort((a, b) => (Buffer.compare(Buffer.from(a), Buffer.from(b))));
  for (const [C, names, getters] of [[k.FrameLocator, frameLocator, []], [k.Frame, frame, []],
    [k.Locator, locator, ['isStrict', 'selector']]]) {
    assert.deepStrictEqual(names, byteOrder(names));
    assert.deepStrictEqual(Object.getOwnPropertyNames(C.prototype), ['constructor', ...names]);
    for (const name of names) {
      const d = Object.getOwnPropertyDescriptor(C.prototype, name);
      const isGetter = getters.includes(name);
      assert.strictEqual(typeof (isGetter ? d.get : d.value), 'function', name);
      assert.strictEqual(d.set, undefined, name);
      assert.deepStrictEqual([d.enumerable, d.configurable, isGetter || d.writable], [true, true, true], name);
    }
    assert.throws(() => new C(), { message: 'Class contains no `constructor`, can not new it!' });
  }
  assert.deepStrictEqual([frameLocator.length, frame.length, locator.length], [13, 52, 75]);
  assert.throws(() => k.Locator.prototype.count.call({ selector: 'a' }),
    { message: 'Failed to unwrap exclusive reference of `Locator` type from napi value' });
});

for (const browser of testBrowsers()) {
  test(`${browser}: locators`, async (t) => {
    const server = await startServer({
      routes: {
        '/': { body: '<p>hi</p>' },
        '/actions': {
          body: `<script>window.log = []; window.keys = [];</script>
            <button id="b" onclick="log.push('click:' + event.button)" onauxclick="log.push('aux:' + event.button)"
              oncontextmenu="log.push('context:' + event.button); event.preventDefault()">b</button>
            <input id="t" onfocus="log.push('focus')" onblur="log.push('blur')"
              onkeydown="keys.push('down:' + event.key)" onkeyup="keys.push('up:' + event.key)"
              oninput="keys.push('input:' + this.value)">
            <div id="drop" ondragover="event.preventDefault()" ondrop="event.preventDefault(); log.push('drop:' +
              event.dataTransfer.getData('text/plain') + ':' + [...event.dataTransfer.files].map((f) => f.name))">drop</div>
            <p class="i">one</p><p class="i"> two </p><p class="i" style="display: none">three</p>
            <iframe src="/inner"></iframe>`,
        },
        '/inner': { body: '<p id="in" title="t">inside</p><input id="iv" value="v">' },
      },
    });
    const b = await k[browser]().launch();
    t.after(async () => {
      await b.close();
      await server.close();
    });
    const context = b.newContext();
    const page = await context.newPage();

    await t.test('builders of Locator, FrameLocator and Frame', () => {
      const f = page.mainFrame();
      const a = f.locator('a');
      const empty = f.locator('');
      const fl = f.frameLocator('iframe');
      // [built, selector, strict]; frame locators have no strict flag.
      const cases = [
        [empty, '', true],
        [empty.first(), 'nth=0', false],
        [empty.locator('div'), 'div', true],
        [a.first(), 'a >> nth=0', false],
        [a.last(), 'a >> nth=-1', false],
        [a.nth(-2), 'a >> nth=-2', false],
        [a.nth(2.9), 'a >> nth=2', false],
        [a.first().setStrict(true), 'a >> nth=0', true],
        [a.setStrict(false), 'a', false],
        [a.filter({}), 'a', true],
        [a.filter({ hasText: 'a"b' }), 'a >> internal:has-text="a\\"b"', true],
        [a.filter({ visible: false }), 'a >> visible=false', true],
        [a.filter({ visible: true, hasNot: f.locator('i'), has: { selector: 'b' }, hasNotText: 'n', hasText: 'x' }),
          'a >> internal:has-text="x" >> internal:has-not-text="n" >> internal:has="b" >> internal:has-not="i" >> visible=true', true],
        [a.filter({ hasText: undefined }), 'a', true],
        [a.locator('x', { visible: true }), 'a >> x', true],
        [a.locator('x', null), 'a >> x', true],
        [a.locator(f.locator('p >> q')), 'a >> p >> q', true],
        [a.locator({ selector: 's' }, { hasText: 't' }), 'a >> s >> internal:has-text="t"', true],
        [a.setStrict(false).locator('x'), 'a >> x', false],
        [a.or(f.locator('b"c')), 'a >> internal:or="b\\"c"', true],
        [a.orLocator(f.locator('b')), 'a >> internal:or="b"', true],
        [a.and(f.locator('b')), 'a >> internal:and="b"', true],
        [a.andLocator(f.locator('b')), 'a >> internal:and="b"', true],
        [a.getByText('Hello'), 'a >> internal:text="Hello"i', true],
        [a.getByText('Hello', { exact: true }), 'a >> internal:text="Hello"s', true],
        [a.getByText(/a>>b/i), 'a >> internal:text=/a\\x3e\\x3eb/i', true],
        [a.getByLabel('L', null), 'a >> internal:label="L"i', true],
        [a.getByTitle('a"b'), 'a >> internal:attr=[title="a\\"b"i]', true],
        [a.getByAltText('x', { exact: true }), 'a >> internal:attr=[alt="x"s]', true],
        [a.getByPlaceholder('p'), 'a >> internal:attr=[placeholder="p"i]', true],
        [a.getByTestId('x'), 'a >> internal:testid=[data-testid="x"s]', true],
        [a.getByRole('button'), 'a >> internal:role=button', true],
        [a.getByRole('button', { level: 2, checked: false, name: 'OK' }),
          'a >> internal:role=button[name="OK"i][checked=false][level=2]', true],
        [f.locator('#a', { visible: true }), '#a >> visible=true', true],
        [f.locator('', { hasText: 'h' }), 'internal:has-text="h"', true],
        [f.getByText('Hi'), 'internal:text="Hi"i', true],
        [f.getByTestId(/i+d/), 'internal:testid=[data-testid=/i+d/]', true],
        [f.getByRole('link', { name: 'n', exact: true }), 'internal:role=link[name="n"s]', true],
        [fl.owner(), 'iframe', true],
        [fl.locator('button'), 'iframe >> internal:control=enter-frame >> button', true],
        [fl.locator('x', { visible: true }), 'iframe >> internal:control=enter-frame >> x >> visible=true', true],
        [fl.getByTestId('x'), 'iframe >> internal:control=enter-frame >> internal:testid=[data-testid="x"s]', true],
        [fl.getByText('t'), 'iframe >> internal:control=enter-frame >> internal:text="t"i', true],
        [fl.frameLocator('#inner').locator('button'),
          'iframe >> internal:control=enter-frame >> #inner >> internal:control=enter-frame >> button', true],
        [fl.first().owner(), 'iframe >> nth=0', true],
        [fl.last().owner(), 'iframe >> nth=-1', true],
        [fl.nth(2).owner(), 'iframe >> nth=2', true],
        [f.frameLocator('').first().owner(), ' >> nth=0', true],
        [a.frameLocator('iframe').owner(), 'a >> iframe', true],
        [empty.frameLocator('iframe').owner(), 'iframe', true],
        [a.contentFrame().locator('b'), 'a >> internal:control=enter-frame >> b', true],
      ];
      for (const [built, selector, strict] of cases) {
        assert.ok(built instanceof k.Locator);
        assert.deepStrictEqual([built.selector, built.isStrict], [selector, strict], selector);
      }
      const loose = a.first();
      loose.setStrict(true);
      assert.strictEqual(loose.isStrict, false);
      assert.ok(fl instanceof k.FrameLocator && a.contentFrame() instanceof k.FrameLocator);
      assert.ok(a.page() instanceof k.Page);
      assert.notStrictEqual(a.first(), a.first());

      const refused = [
        [() => a.nth('1'), /32-bit integer/],
        [() => a.setStrict('yes'), /boolean/i],
        [() => a.filter({ hasText: null }), / on FilterOptions\.hasText$/],
        [() => a.filter({ has: {} }), { message: 'Missing field `selector` on FilterOptions.has' }],
        [() => a.locator('x', { visible: 1 }), / on FilterOptions\.visible$/],
        [() => a.locator(5), { message: 'Value is none of these types `String`, `LocatorRef`, ' }],
        [() => a.or({ selector: 'b' }), { message: 'Failed to recover `Locator` type from napi value' }],
        [() => a.and(fl), { message: 'Failed to recover `Locator` type from napi value' }],
        [() => a.getByText(5), { message: 'Value is none of these types `String`, `JsRegExpLike`, ' }],
        [() => a.getByRole('r', { level: 'x' }), / on RoleOptions\.level$/],
        [() => f.locator(a), /string/i],
        [() => fl.nth('x'), /32-bit integer/],
        [() => k.Locator.prototype.first.call(fl),
          { message: 'Failed to unwrap exclusive reference of `Locator` type from napi value' }],
        [() => k.FrameLocator.prototype.first.call(a),
          { message: 'Failed to unwrap exclusive reference of `FrameLocator` type from napi value' }],
      ];
      for (const [call, error] of refused) assert.throws(call, error);
    });

    // Resolves once `check()` resolves true.
    async function until(check, what) {
      const deadline = Date.now() + 10000;
      while (!(await check())) {
        if (Date.now() > deadline) throw new Error(`still waiting for ${what}`);
        await new Promise((r) => setTimeout(r, 10));
      }
    }

    await t.test('pointer and keyboard actions', async () => {
      await page.goto(server.url('/actions'));
      const f = page.mainFrame();
      const log = () => page.evaluate('window.log.splice(0)');
      // [action, what the page logged]
      const steps = [
        [() => f.locator('#b').click({ button: 'middle' }), ['aux:1']],
        [() => f.locator('#b').click(null), ['click:0']],
        [() => f.locator('#b').rightClick('ignored'), ['context:2', 'aux:2']],
        [() => f.locator('#t').focus(), ['focus']],
        [() => f.locator('#t').blur(), ['blur']],
        [() => f.locator('#b').dragTo(f.locator('#t'), { trial: true, timeout: 10000, strict: false }), []],
        [() => f.locator('#drop').drop({
          data: { 'text/plain': 'hi' },
          files: [{ name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('x') }],
        }), ['drop:hi:a.txt']],
        [() => f.locator('#drop').drop({ files: null, data: { 'text/plain': 'only' } }), ['drop:only:']],
        [() => f.locator('#b').dispatchEvent('click', { button: 1 }), ['click:1']],
        [() => f.locator('#b').tap(), ['click:0']],
        [() => f.locator('#b').hover({ position: { x: 1, y: 1 }, trial: true }), []],
        [() => f.locator('#b').dblclick({ delay: 1.5 }), ['click:0', 'click:0']],
      ];
      for (const [action, logged] of steps) {
        assert.strictEqual(await action(), undefined, String(action));
        assert.deepStrictEqual(await log(), logged, String(action));
      }
      const started = Date.now();
      await assert.rejects(f.locator('#none').blur(), { message: /^invalid selector .*#none.*: no element found$/ });
      assert.ok(Date.now() - started < 5000, 'blur waits for no element');
      await assert.rejects(f.locator('#b').click({ button: 'Left' }), { message: 'Unknown mouse button: Left' });
      await assert.rejects(f.locator('#drop').drop({}, { modifiers: ['Hyper'] }), { message: 'Unknown modifier: Hyper' });
      assert.throws(() => f.locator('#b').dragTo({ selector: '#t' }), { message: 'Failed to recover `Locator` type from napi value' });
      assert.throws(() => f.locator('#drop').drop(undefined), TypeError);
      assert.throws(() => f.locator('#drop').drop({ files: 7 }),
        { message: 'drop payload files expects string | string[] | FilePayload | FilePayload[], got Number' });
      assert.throws(() => f.locator('#b').click({ clickCount: 'x' }), / on ClickOptions\.clickCount$/);

      // The three typing names send the same events.
      const typed = [];
      for (const name of ['type', 'typeText', 'pressSequentially']) {
        await f.locator('#t').fill('');
        await page.evaluate('window.keys.length = 0');
        await f.locator('#t')[name]('ab', { delay: 1 });
        typed.push(await page.evaluate('window.keys'));
      }
      assert.deepStrictEqual(typed[0], ['down:a', 'input:a', 'up:a', 'down:b', 'input:ab', 'up:b']);
      assert.deepStrictEqual(typed[1], typed[0]);
      assert.deepStrictEqual(typed[2], typed[0]);
      await f.locator('#t').press('Backspace');
      assert.strictEqual(await f.locator('#t').inputValue(), 'a');
      await f.locator('#t').selectText();
      await f.locator('#t').clear();
      assert.strictEqual(await f.locator('#t').inputValue(), '');
      // Form controls, made in the page.
      await page.evaluate(`document.body.insertAdjacentHTML('beforeend',
        '<input type="checkbox" id="c"><select id="s"><option>a</option><option>b</option></select><input type="file" id="f">')`);
      await f.locator('#c').check();
      await f.locator('#c').uncheck(null);
      await f.locator('#c').setChecked(true, { timeout: 1500.9 });
      assert.strictEqual(await f.locator('#c').isChecked(), true);
      assert.deepStrictEqual(await f.locator('#s').selectOption([{ index: 1 }], { timeout: -5 }), ['b']);
      await f.locator('#f').setInputFiles([]);
      const payload = { name: 'n.txt', mimeType: 'text/plain', buffer: Buffer.from('n') };
      await f.locator('#f').setInputFiles(payload);
      assert.deepStrictEqual(await page.evaluate('[...document.querySelector("#f").files].map((x) => x.name)'), ['n.txt']);
      await f.locator('#f').setInputFiles([]);
      assert.strictEqual(await page.evaluate('document.querySelector("#f").files.length'), 0);
      assert.throws(() => f.locator('#f').setInputFiles(7),
        { message: 'setInputFiles expects string | string[] | FilePayload | FilePayload[], got Number' });
      assert.throws(() => f.locator('#t').fill(), /string/i);
      assert.throws(() => f.locator('#t').setChecked('yes'), /boolean/i);
    });

    await t.test('queries, evaluation, waits and highlight', async () => {
      await page.goto(server.url('/actions'));
      const f = page.mainFrame();
      const none = f.locator('#none');
      const inner = f.frameLocator('iframe').locator('#in');
      // [query, answer]
      const queries = [
        [() => none.textContent(), null],
        [() => none.innerText(), ''],
        [() => none.innerHTML(), ''],
        [() => none.innerHtml(), ''],
        [() => none.inputValue(), ''],
        [() => none.getAttribute('id'), null],
        [() => none.isVisible(), false],
        [() => none.isHidden(), true],
        [() => none.isChecked(), false],
        [() => none.isEnabled(), false],
        [() => none.isAttached(), false],
        [() => none.allTextContents(), []],
        [() => none.allInnerTexts(), []],
        [() => none.count(), 0],
        [() => none.boundingBox(), null],
        [() => none.evaluateAll((els, a) => [els.length, a]), [0, undefined]],
        [() => inner.textContent(), 'inside'],
        [() => inner.isVisible(), true],
        [() => inner.isAttached(), true],
        [() => inner.getAttribute('title'), 't'],
        [() => inner.allTextContents(), ['inside']],
        [() => inner.count(), 1],
        [() => inner.evaluateAll((els, a) => els.map((e) => e.id + a), '!'), ['in!']],
        [() => f.frameLocator('iframe').locator('#iv').inputValue(), 'v'],
        [() => inner.evaluate('1 + 1'), 2],
        [() => inner.evaluate((el, a) => el.id + a, '?'), 'in?'],
        [() => inner.evaluate((el, a) => a === undefined, null), true],
        [() => f.locator('p.i').allTextContents(), ['one', 'two', 'three']],
        [() => f.locator('p.i').allInnerTexts(), ['one', 'two', 'three']],
        [() => f.locator('p.i').isAttached(), false],
        [() => f.locator('p.i').setStrict(false).isAttached(), true],
        [() => f.locator('p.i').textContent(), 'one'],
        [() => f.locator('p.i').last().isHidden(), true],
        [() => f.locator('#b').waitFor({ timeout: 0 }), undefined],
        [() => none.waitFor({ state: 'detached' }), undefined],
        [() => f.locator('#b').innerHTML(), 'b'],
      ];
      for (const [query, expected] of queries) assert.deepStrictEqual(await query(), expected, String(query));

      const box = await inner.boundingBox();
      assert.deepStrictEqual(Object.keys(box), ['x', 'y', 'width', 'height']);
      assert.ok(box.width > 0 && box.height > 0);
      const image = await inner.screenshot({ path: '/nonexistent/ignored.png' });
      assert.ok(Buffer.isBuffer(image) && image.subarray(1, 4).toString() === 'PNG');

      const all = await f.locator('p.i').setStrict(false).all();
      assert.deepStrictEqual(all.map((l) => [l.selector, l.isStrict]),
        [['p.i >> nth=0', true], ['p.i >> nth=1', true], ['p.i >> nth=2', true]]);
      assert.strictEqual(await all[1].textContent(), ' two ');
      assert.deepStrictEqual(await none.all(), []);

      await assert.rejects(f.locator('#b').waitFor({ state: 'Visible' }),
        { message: 'invalid argument "state": unknown wait state: Visible' });
      await assert.rejects(none.waitFor({ timeout: 50 }),
        { message: "TimeoutError: Timeout 50ms exceeded while waiting for '#none' to be visible" });
      await assert.rejects(none.evaluateAll('throw new Error("boom")'), { message: /boom/ });
      assert.throws(() => none.getAttribute(5), /string/i);
      assert.throws(() => none.waitFor({ timeout: 'x' }), / on WaitOptions\.timeout$/);
      assert.throws(() => k.Locator.prototype.count.call({}),
        { message: 'Failed to unwrap exclusive reference of `Locator` type from napi value' });

      const overlays = 'document.querySelectorAll("x-zq-highlight").length';
      const highlight = await f.locator('#b').highlight({ style: { backgroundColor: 'red', opacity: 0.5 } });
      assert.ok(highlight instanceof k.Disposable);
      await until(async () => (await page.evaluate(overlays)) > 0, 'the overlay');
      await highlight.dispose();
      assert.strictEqual(await page.evaluate(overlays), 0);
      await f.locator('#b').highlight();
      await until(async () => (await page.evaluate(overlays)) > 0, 'the overlay');
      await none.hideHighlight();
      assert.strictEqual(await page.evaluate(overlays), 0);
      assert.match(await f.locator('#b').ariaSnapshot({ mode: 'AI', depth: 1, timeout: -1 }), /button "b"/);
      assert.throws(() => f.locator('#b').ariaSnapshot({ mode: null }), / on AriaSnapshotOptions\.mode$/);
      assert.throws(() => f.locator('#b').ariaSnapshot({ depth: '2' }), / on AriaSnapshotOptions\.depth$/);
      const normal = await f.locator('p.i >> nth=1').normalize();
      assert.ok(normal instanceof k.Locator && normal.isStrict);
      assert.strictEqual(await normal.textContent(), ' two ');
      // A time-out too large for the clock waits as long as it takes.
      const late = f.locator('#late').waitFor({ state: 'attached', timeout: Infinity });
      await page.evaluate('document.body.append(Object.assign(document.createElement("i"), { id: "late" }))');
      await late;
      await f.locator('#b').scrollIntoViewIfNeeded();
      await f.locator('#b').scrollIntoView();
      await assert.rejects(none.scrollIntoView(), { message: /no element found$/ });
    });

    await t.test('element and value handles from frames and locators', async () => {
      await page.goto(server.url('/actions'));
      const f = page.mainFrame();
      assert.ok(await f.locator('#b').elementHandle() instanceof k.ElementHandle);
      await assert.rejects(f.locator('#none').elementHandle(), { message: /no element found$/ });
      const handles = await f.locator('p.i').elementHandles();
      assert.strictEqual(handles.length, 3);
      assert.ok(handles.every((h) => h instanceof k.ElementHandle));
      assert.deepStrictEqual(await f.locator('#none').elementHandles(), []);
      assert.strictEqual(await page.evaluate('document.querySelectorAll("[data-zq-sel]").length'), 0);
      const value = await f.locator('#b').evaluateHandle((el) => el, null, { timeout: 10000.9 });
      assert.ok(value instanceof k.JsHandle && !(value instanceof k.ElementHandle));
      assert.ok(await f.evaluateHandle(() => document.body) instanceof k.JsHandle);
      assert.ok(await f.evaluateHandle('1') instanceof k.JsHandle);
      // [selector, state, answer]: an element for the states that keep one, null for the others.
      const waits = [
        ['#b', undefined, k.ElementHandle], ['#b', 'attached', k.ElementHandle], ['#b', 'visible', k.ElementHandle],
        ['p.i >> nth=2', 'hidden', null], ['#none', 'detached', null], ['#none', 'hidden', null],
      ];
      for (const [selector, state, answer] of waits) {
        const got = await f.waitForSelector(selector, state === undefined ? undefined : { state });
        if (answer === null) assert.strictEqual(got, null, `${selector} ${state}`);
        else assert.ok(got instanceof answer, `${selector} ${state}`);
      }
      for (const state of ['gone', 'Hidden']) {
        await assert.rejects(f.waitForSelector('#b', { state }),
          { message: `invalid argument "state": unknown wait state: ${state}` });
      }
      await assert.rejects(f.waitForSelector('#none', { timeout: 100.9 }),
        { message: "TimeoutError: Timeout 100ms exceeded while waiting for '#none' to be visible" });
      // A late element is found; a time-out of 0 waits without limit.
      const late = f.waitForSelector('#late', { state: 'attached', timeout: 0 });
      await page.evaluate('document.body.append(Object.assign(document.createElement("i"), { id: "late" }))');
      assert.ok(await late instanceof k.ElementHandle);
    });
  });
}
