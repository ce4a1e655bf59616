'use strict';
// Element and value handles as JavaScript sees them: the two classes' members, reads,
// states, queries, evaluation, actions, capture, waits and disposal, and the WebSocket
// class's members.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const k = require(path.join(__dirname, '..', '..'));

const disposedMessage = 'TargetClosedError: Target page, context or browser has been closed: JSHandle is disposed';

test('the handle and WebSocket classes list exactly their members, in byte order, with isDisposed the one getter', () => {
  const elementHandle = ['$', '$$', '$$eval', '$eval', 'asJsHandle', 'boundingBox', 'check', 'click', 'contentFrame',
    'dblclick', 'dispatchEvent', 'dispose', 'evaluate', 'evaluateHandle', 'fill', 'focus', 'getAttribute', 'hover',
    'innerHtml', 'innerText', 'inputValue', 'isChecked', 'isDisabled', 'isDisposed', 'isEditable', 'isEnabled',
    'isHidden', 'isVisible', 'ownerFrame', 'press', 'screenshot', 'scrollIntoViewIfNeeded', 'selectOption',
    'selectText', 'setChecked', 'setInputFiles', 'tap', 'textContent', 'typeStr', 'uncheck', 'waitForElementState',
    'waitForSelector'];
  const jsHandle = ['asElement', 'dispose', 'evaluate', 'evaluateHandle', 'getProperties', 'getProperty', 'isDisposed',
    'jsonValue'];
  const byteOrder = (names) => [...names].sort((a, b) => (Buffer.compare(Buffer.from(a), Buffer.from(b))));
  const webSocket = ['isClosed', 'url', 'waitForEvent'];
  for (const [C, names, count] of [[k.ElementHandle, elementHandle, 42], [k.JsHandle, jsHandle, 8], [k.WebSocket, webSocket, 3]]) {
    assert.strictEqual(names.length, count);
    assert.deepStrictEqual(names, byteOrder(names));
    assert.deepStrictEqual(Object.getOwnPropertyNames(C.prototype), ['constructor', ...names]);
    for (const name of names) {
      const d = Object.getOwnPropertyDescriptor(C.prototype, name);
      const isGetter = name === 'isDisposed' && C !== k.WebSocket;
      assert.strictEqual(typeof (isGetter ? d.get : d.value), 'function', name);
      assert.strictEqual(d.set, undefined, name);
      assert.deepStrictEqual([d.enumerable, d.configurable, isGetter || d.writable], [true, true, true], name);
    }
    assert.throws(() => new C(), { message: 'Class contains no `constructor`, can not new it!' });
  }
  // The value handle's native type is named JSHandle, not after the class.
  assert.throws(() => k.JsHandle.prototype.dispose.call({}),
    { message: 'Failed to unwrap exclusive reference of `JSHandle` type from napi value' });
  assert.throws(() => Object.getOwnPropertyDescriptor(k.JsHandle.prototype, 'isDisposed').get.call({}),
    { message: 'Failed to unwrap exclusive reference of `JSHandle` type from napi value' });
  assert.throws(() => k.ElementHandle.prototype.click.call({}),
    { message: 'Failed to unwrap exclusive reference of `ElementHandle` type from napi value' });
  assert.throws(() => k.WebSocket.prototype.waitForEvent.call({}, 'close'),
    { message: 'Failed to unwrap exclusive reference of `WebSocket` type from napi value' });
});

for (const browser of testBrowsers()) {
  test(`${browser}: element and value handles`, async (t) => {
    const server = await startServer({
      routes: {
        '/': { body: '<p>hi</p>' },
        '/child': { body: '<button id="cb" onclick="window.clicked = (window.clicked || 0) + 1">child</button>' },
      },
    });
    const b = await k[browser]().launch();
    const page = await b.newContext().newPage();
    await page.goto(server.url('/'));
    const f = page.mainFrame();
    t.after(async () => {
      await b.close();
      await server.close();
    });
    const content = (html) => f.setContent(html);
    const handle = (selector) => f.locator(selector).elementHandle();

    await t.test('JsHandle: arguments, inline values, properties, json values and disposal', async () => {
      const obj = await f.evaluateHandle(() => ({ a: 1, nested: { b: 2 } }));
      assert.ok(obj instanceof k.JsHandle);
      // null and a missing argument both arrive as undefined.
      assert.deepStrictEqual(await obj.evaluate((o, arg) => [o.a, arg === undefined], null), [1, true]);
      assert.deepStrictEqual(await obj.evaluate((o, arg) => [o.a, arg === undefined]), [1, true]);
      // A handle given directly goes by reference; nested in an object it is read as data,
      // and its methods have no JSON form.
      assert.strictEqual(await obj.evaluate((o, other) => o === other, obj), true);
      assert.throws(() => obj.evaluate((o, wrapped) => wrapped, { h: obj }),
        { message: 'Function cannot be represented as a JSON value', code: 'InvalidArg' });
      // A string is an expression, not called with the handle.
      assert.strictEqual(await obj.evaluate('1 + 2'), 3);

      const one = await obj.evaluateHandle(() => 1);
      assert.ok(one instanceof k.JsHandle);
      assert.strictEqual(await one.jsonValue(), 1);
      assert.strictEqual(one.asElement(), null);
      assert.deepStrictEqual(Object.keys(await one.getProperties()), []);
      await one.dispose();
      assert.strictEqual(one.isDisposed, true);
      assert.strictEqual(await one.jsonValue(), 1);

      const length = await (await f.evaluateHandle(() => [5, 6, 7])).getProperty('length');
      assert.strictEqual(await length.jsonValue(), 3);
      const items = await (await f.evaluateHandle(() => ['x', 'y'])).getProperties();
      assert.deepStrictEqual(Object.keys(items), ['0', '1']);
      assert.ok(items[1] instanceof k.JsHandle);
      assert.strictEqual(await items[1].jsonValue(), 'y');
      const ordered = await (await f.evaluateHandle(() => ({ z: 1, a: 2, ['__proto__']: 3, m: 4 }))).getProperties();
      assert.deepStrictEqual(Object.keys(ordered), ['z', 'a', '__proto__', 'm']);
      assert.strictEqual(await ordered.__proto__.jsonValue(), 3);
      assert.deepStrictEqual(Object.keys(await (await f.evaluateHandle(() => 42)).getProperties()), []);
      assert.deepStrictEqual(Object.keys(await (await f.evaluateHandle(() => () => 1)).getProperties()), []);

      const cyclic = await (await f.evaluateHandle(() => { const o = { name: 'c' }; o.self = o; return o; })).jsonValue();
      assert.strictEqual(cyclic.self, cyclic);
      assert.strictEqual(cyclic.name, 'c');

      assert.throws(() => obj.getProperty(5), (e) => e.code === 'StringExpected');
      assert.throws(() => obj.getProperty(), (e) => e.code === 'StringExpected');

      const body = await f.evaluateHandle(() => document.body);
      const element = body.asElement();
      assert.ok(element instanceof k.ElementHandle);
      await element.dispose();
      assert.deepStrictEqual([body.isDisposed, element.isDisposed, body.asElement()], [true, true, null]);
      for (const call of [() => body.evaluate('1'), () => body.jsonValue(), () => body.getProperty('a'),
        () => body.getProperties(), () => body.evaluateHandle(() => 1)]) {
        await assert.rejects(call(), { message: disposedMessage });
      }
      await body.dispose();
      await obj.dispose();
      await assert.rejects(obj.jsonValue(), { message: disposedMessage });
    });

    await t.test('ElementHandle reads', async () => {
      await content(`<div id="empty"></div><p id="p" title='q"uo\\te'> a <b>b</b> </p>
        <svg><text id="svg">svg text</text></svg><input id="in" value="typed"><div id="hidden" style="display:none">x</div>`);
      const cases = [
        ['textContent of an empty div', '#empty', (h) => h.textContent(), ''],
        ['textContent', '#p', (h) => h.textContent(), ' a b '],
        ['innerHtml', '#p', (h) => h.innerHtml(), ' a <b>b</b> '],
        ['innerText', '#p', (h) => h.innerText(), 'a b'],
        ['innerText of svg', '#svg', (h) => h.innerText(), ''],
        ['getAttribute with quote and backslash', '#p', (h) => h.getAttribute('title'), 'q"uo\\te'],
        ['getAttribute missing', '#p', (h) => h.getAttribute('nope'), null],
        ['inputValue', '#in', (h) => h.inputValue(), 'typed'],
        ['boundingBox of an unrendered element', '#hidden', (h) => h.boundingBox(), null],
      ];
      for (const [name, selector, read, expected] of cases) {
        assert.deepStrictEqual(await read(await handle(selector)), expected, name);
      }
      await assert.rejects((await handle('#empty')).inputValue(),
        { message: /Node is not an HTMLInputElement or HTMLTextAreaElement or HTMLSelectElement/ });
      const box = await (await handle('#p')).boundingBox();
      assert.deepStrictEqual(Object.keys(box), ['x', 'y', 'width', 'height']);
      assert.ok(box.width > 0 && box.height > 0);
    });

    await t.test('ElementHandle states', async () => {
      await content(`<fieldset disabled><input id="fs"></fieldset>
        <div id="aria" role="checkbox" aria-checked="true">a</div><div id="ariaf" role="checkbox" aria-checked="mixed">a</div>
        <input id="cb" type="checkbox" checked><div id="ce" contenteditable>e</div>
        <input id="ro" readonly><button id="btn">b</button>
        <div id="collapse" style="visibility:collapse">c</div><div id="zero" style="width:0;height:0;overflow:hidden">z</div>
        <div id="gone">g</div>`);
      const states = async (selector) => {
        const h = await handle(selector);
        return { visible: await h.isVisible(), hidden: await h.isHidden(), checked: await h.isChecked(),
          disabled: await h.isDisabled(), enabled: await h.isEnabled(), editable: await h.isEditable() };
      };
      const cases = [
        ['input in a disabled fieldset', '#fs', { disabled: true, enabled: false, editable: false }],
        ['aria-checked true', '#aria', { checked: true }],
        ['aria-checked mixed', '#ariaf', { checked: false }],
        ['checked checkbox', '#cb', { checked: true, disabled: false }],
        ['contenteditable', '#ce', { editable: true }],
        ['read-only input', '#ro', { editable: false, enabled: true }],
        ['collapsed', '#collapse', { visible: false, hidden: true }],
        ['zero-size box', '#zero', { visible: false, hidden: true }],
        ['visible div', '#aria', { visible: true, hidden: false }],
      ];
      for (const [name, selector, expected] of cases) {
        const got = await states(selector);
        for (const [key, value] of Object.entries(expected)) assert.strictEqual(got[key], value, `${name}: ${key}`);
      }
      const gone = await handle('#gone');
      await gone.evaluate((el) => el.remove());
      assert.deepStrictEqual([await gone.isVisible(), await gone.isHidden(), await gone.ownerFrame()], [false, true, null]);
    });

    await t.test('ElementHandle queries and evaluation', async () => {
      await content(`<ul id="list"><li class="i">one</li><li class="i">two</li></ul><p class="i">outside</p>
        <iframe id="fr" src="${server.url('/child')}"></iframe>`);
      await f.locator('#fr').contentFrame().locator('#cb').waitFor();
      const list = await handle('#list');
      const first = await list.$('.i');
      assert.ok(first instanceof k.ElementHandle);
      assert.strictEqual(await first.textContent(), 'one');
      assert.strictEqual(await list.$('.none'), null);
      const all = await list.$$('.i');
      assert.deepStrictEqual(await Promise.all(all.map((h) => h.textContent())), ['one', 'two']);
      assert.deepStrictEqual(await list.$$('.none'), []);
      assert.strictEqual(await list.$eval('.i', (el, suffix) => el.textContent + suffix, '!'), 'one!');
      // A function given as text is called by the query evaluations, not by evaluate.
      assert.strictEqual(await list.$eval('.i', 'el => el.className'), 'i');
      assert.strictEqual(await list.$$eval('.i', (els) => els.length), 2);
      assert.strictEqual(await list.$$eval('.none', (els) => els.length), 0);
      await assert.rejects(list.$eval('.none', (el) => el), { message: /failed to find element matching selector \.none/ });
      await assert.rejects(list.$('text=one'), /SyntaxError|not a valid selector/);
      assert.strictEqual(await list.evaluate('1 + 2'), 3);
      assert.strictEqual(await list.evaluate((el, arg) => [el.id, arg === undefined].join(), null), 'list,true');
      assert.strictEqual(await list.evaluate(async (el) => el.children.length), 2);
      const self = await list.evaluateHandle((el) => el);
      assert.ok(self instanceof k.JsHandle && !(self instanceof k.ElementHandle));
      assert.ok(self.asElement() instanceof k.ElementHandle);
      assert.ok(list.asJsHandle() instanceof k.JsHandle);
      assert.strictEqual(await (await handle('#fr')).contentFrame().then((fr) => fr.url()), server.url('/child'));
      assert.strictEqual(await list.contentFrame(), null);
      assert.strictEqual((await list.ownerFrame()).url(), f.url());
      assert.throws(() => list.$(5), (e) => e.code === 'StringExpected');
      assert.throws(() => list.getAttribute(), (e) => e.code === 'StringExpected');
    });

    await t.test('ElementHandle actions, also in an iframe, and argument errors', async () => {
      await content(`<input id="t"><input id="c" type="checkbox"><select id="s"><option>a</option><option>b</option></select>
        <button id="late" disabled>late</button><iframe id="fr" src="${server.url('/child')}"></iframe>`);
      const inner = f.locator('#fr').contentFrame().locator('#cb');
      await inner.waitFor();
      const text = await handle('#t');
      await text.fill('abc');
      await text.press('End');
      await text.typeStr('de');
      assert.strictEqual(await text.inputValue(), 'abcde');
      await text.selectText();
      assert.strictEqual(await f.evaluate(() => [document.activeElement.id, getSelection().toString() ||
        document.activeElement.value.slice(document.activeElement.selectionStart, document.activeElement.selectionEnd)].join()), 't,abcde');
      const box = await handle('#c');
      await box.check();
      assert.strictEqual(await box.isChecked(), true);
      await box.setChecked(false);
      assert.strictEqual(await box.isChecked(), false);
      assert.deepStrictEqual(await (await handle('#s')).selectOption({ label: 'b' }), ['b']);
      const child = await inner.elementHandle();
      await child.click();
      await child.dblclick();
      assert.strictEqual(await child.evaluate(() => window.clicked), 3);
      await child.scrollIntoViewIfNeeded();
      await child.hover();

      // A timed-out action leaves no marker behind.
      const late = await handle('#late');
      await assert.rejects(late.click({ timeout: 300 }), { message: /^TimeoutError: / });
      assert.strictEqual(await late.getAttribute('data-zq-eh'), null);
      await assert.rejects(late.click({ button: 'back' }), { message: 'Unknown mouse button: back' });

      const thrown = [
        ['fill without a value', () => text.fill(), 'StringExpected'],
        ['fill with a number', () => text.fill(5), 'StringExpected'],
        ['setChecked with 1', () => box.setChecked(1), 'BooleanExpected'],
        ['selectOption with a number', () => box.selectOption(2), /got Number$/],
        ['selectOption with null in an array', () => box.selectOption(['a', null]), /got Null$/],
        ['setInputFiles with a number', () => box.setInputFiles(7), /^setInputFiles expects string \| string\[\] \| FilePayload \| FilePayload\[\], got Number$/],
        ['setInputFiles payload without buffer', () => box.setInputFiles({ name: 'a', mimeType: 'text/plain' }), /^Missing field `buffer`$/],
        ['dispatchEvent without a type', () => box.dispatchEvent(), 'StringExpected'],
        ['screenshot with a number', () => box.screenshot(3), 'StringExpected'],
        ['waitForSelector with options', () => box.waitForSelector('a', { timeout: 1 }), 'NumberExpected'],
        ['click with a bad option', () => box.click({ clickCount: 'x' }), / on ClickOptions\.clickCount$/],
      ];
      for (const [name, call, expected] of thrown) {
        assert.throws(call, (e) => (typeof expected === 'string' ? e.code === expected : expected.test(e.message)), name);
      }
      await text.dispatchEvent('click', null, { timeout: 1000 });
      await text.focus();
      assert.strictEqual(await f.evaluate(() => document.activeElement.id), 't');
    });

    await t.test('an ElementHandle of a page navigated away from fails its action at once', async () => {
      await page.goto(server.url('/child'));
      const stale = await handle('#cb');
      await page.goto(server.url('/'));
      const start = Date.now();
      await assert.rejects(stale.click({ timeout: 10000 }), (e) => !/Timeout/.test(e.message));
      assert.ok(Date.now() - start < 5000, `rejected after ${Date.now() - start} ms`);
    });

    await t.test('ElementHandle screenshots and disposal', async () => {
      await content('<div id="d" style="width:40px;height:30px;background:red"></div>');
      const d = await handle('#d');
      const magic = async (format) => (await d.screenshot(format)).subarray(0, 3).toString('hex');
      assert.strictEqual(await magic(), '89504e');
      assert.strictEqual(await magic(null), '89504e');
      assert.strictEqual(await magic('jpg'), 'ffd8ff');
      assert.strictEqual(await magic('jpeg'), 'ffd8ff');
      assert.strictEqual((await d.screenshot('webp')).subarray(8, 12).toString(), 'WEBP');
      for (const word of ['gif', 'JPEG', '']) {
        await assert.rejects(d.screenshot(word), { message: `invalid screenshot format: ${word}` });
      }
      const js = d.asJsHandle();
      await js.dispose();
      assert.strictEqual(d.isDisposed, true);
      for (const call of [() => d.click(), () => d.focus(), () => d.screenshot(), () => d.innerText(),
        () => d.isVisible(), () => d.$('a'), () => d.scrollIntoViewIfNeeded(), () => d.waitForSelector('a')]) {
        await assert.rejects(call(), { message: disposedMessage });
      }
      await assert.rejects(d.screenshot('gif'), { message: 'invalid screenshot format: gif' });
      await assert.rejects(d.waitForElementState('Visible'), { message: /^invalid argument "state": expected visible\|hidden\|stable\|enabled\|disabled\|editable, got "Visible"$/ });
      await d.dispose();
      assert.ok(d.asJsHandle().isDisposed);
    });

    await t.test('ElementHandle waits: fractions, negative and huge time-outs', async () => {
      await content('<div id="host"></div><button id="b" style="display:none">b</button>');
      const host = await handle('#host');
      await assert.rejects(host.waitForSelector('.never', 1500.9),
        { message: 'TimeoutError: Timeout 1500ms exceeded while wait_for_selector .never' });
      // -5 is no limit and 2^32 + 100 is far away: both still wait after 300 ms, then find what appears.
      const waits = [host.waitForSelector('.later', -5), host.waitForSelector('.later', 2 ** 32 + 100)];
      const pending = await Promise.race([
        Promise.all(waits).then(() => 'settled', () => 'settled'),
        new Promise((resolve) => { setTimeout(() => resolve('pending'), 300); }),
      ]);
      assert.strictEqual(pending, 'pending');
      await host.evaluate((el) => { el.innerHTML = '<i class="later">x</i>'; });
      for (const found of await Promise.all(waits)) assert.strictEqual(await found.textContent(), 'x');
      const button = await handle('#b');
      const visible = button.waitForElementState('visible', 0);
      await button.evaluate((el) => { el.style.display = 'block'; });
      assert.strictEqual(await visible, undefined);
      await assert.rejects(button.waitForElementState('hidden', 300),
        { message: 'TimeoutError: Timeout 300ms exceeded while wait_for_element_state hidden' });
    });
  });
}
