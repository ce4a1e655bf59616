'use strict';
// Locators and frame locators in JavaScript: builders, actions, queries, waits,
// evaluation and highlight.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { presentBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const k = require(path.join(__dirname, '..', '..'));

for (const browser of presentBrowsers(['chromium'])) {
  test(`${browser}: locators`, async (t) => {
    const server = await startServer({ routes: { '/': { body: '<p>hi</p>' } } });
    const b = await k.chromium().launch();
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
  });
}
