'use strict';
// Calls made one after another without awaiting each: the page's input calls reach the
// page in the order they were made, whichever way each is sent; evaluations in one frame
// run there in call order; their promises settle in that order; and the modifier keys the
// keyboard holds reach the mouse's events and the keyboard's own.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const ROOT = path.join(__dirname, '..', '..');
const k = require(ROOT);

const ROUNDS = 20;

// Every button event as "type:S@x,y" (S when shiftKey is set, - when not) and key event as
// "type:key", with "+" and the modifiers it carries (S, C, A, M) when it carries any;
// `count(n)` resolves once the log holds n entries.
const LOG_PAGE = `<style>body { margin: 0 } #pad { position: absolute; left: 0; top: 0; width: 400px; height: 300px }
  #t { position: absolute; left: 0; top: 320px }</style>
  <div id="pad"></div><input id="t">
  <script>
    window.log = [];
    window.evals = [];
    const waiters = [];
    const note = (entry) => { log.push(entry); for (const w of waiters.splice(0)) w(); };
    window.count = (n) => new Promise((resolve) => {
      const check = () => log.length >= n ? resolve(log.slice()) : waiters.push(check);
      check();
    });
    const at = (e) => (e.shiftKey ? 'S' : '-') + '@' + Math.round(e.clientX) + ',' + Math.round(e.clientY);
    for (const type of ['mousedown', 'mouseup']) document.addEventListener(type, (e) => note(type + ':' + at(e)), true);
    const held = (e) => (e.shiftKey ? 'S' : '') + (e.ctrlKey ? 'C' : '') + (e.altKey ? 'A' : '') + (e.metaKey ? 'M' : '');
    for (const type of ['keydown', 'keyup']) {
      document.addEventListener(type, (e) => note(type + ':' + e.key + (held(e) ? '+' + held(e) : '')), true);
    }
  </script>`;

// A list whose own script selects an item on click and, on a click with Shift, the range
// from the last plain click to it.
const LIST_PAGE = `<style>li { height: 24px }</style>
  <ul>${[0, 1, 2, 3, 4, 5, 6, 7].map((i) => `<li id="i${i}">item ${i}</li>`).join('')}</ul>
  <script>
    const items = [...document.querySelectorAll('li')];
    let anchor = 0;
    for (const [i, li] of items.entries()) {
      li.addEventListener('click', (e) => {
        if (!e.shiftKey) anchor = i;
        const [from, to] = [Math.min(anchor, i), Math.max(anchor, i)];
        items.forEach((item, j) => item.classList.toggle('selected', j >= from && j <= to));
      });
    }
    window.selected = () => items.filter((li) => li.classList.contains('selected')).map((li) => li.id);
  </script>`;

// Starts every call of `calls` at once (none awaited before the next is made) and answers
// the indexes of their promises in the order they settled; a rejection fails the round.
async function settleOrder(calls) {
  const settled = [];
  const promises = calls.map((call, i) => call().then((value) => {
    settled.push(i);
    return value;
  }));
  const values = await Promise.all(promises);
  return { settled, values };
}

const inOrder = (n) => [...Array(n).keys()];

for (const browser of testBrowsers()) {
  test(`${browser}: calls made without awaiting keep their order`, async (t) => {
    const server = await startServer({ routes: { '/log': { body: LOG_PAGE }, '/list': { body: LIST_PAGE } } });
    const b = await k[browser]().launch();
    t.after(async () => {
      await b.close();
      await server.close();
    });
    const page = await b.newContext().newPage();
    await page.goto(server.url('/log'));
    const { keyboard, mouse } = page;

    // Each case makes its calls for round r, and names the log the page must show. The
    // point moves every round, so a press at the previous position shows.
    const point = (r) => [40 + (r % 2) * 200, 40 + (r % 3) * 60];
    const at = (r, shift) => `${shift ? 'S' : '-'}@${point(r).join(',')}`;
    const cases = [
      ['keyboard.down + mouse.down/up', (r) => [
        () => mouse.move(...point(r)),
        () => keyboard.down('Shift'), () => mouse.down(), () => mouse.up(), () => keyboard.up('Shift'),
        () => mouse.down(), () => mouse.up(),
      ], (r) => ['keydown:Shift+S', `mousedown:${at(r, true)}`, `mouseup:${at(r, true)}`, 'keyup:Shift',
        `mousedown:${at(r, false)}`, `mouseup:${at(r, false)}`]],
      ['keyboard.down + mouse.click', (r) => [
        () => keyboard.down('Shift'), () => mouse.click(...point(r)), () => keyboard.up('Shift'),
      ], (r) => ['keydown:Shift+S', `mousedown:${at(r, true)}`, `mouseup:${at(r, true)}`, 'keyup:Shift']],
      ['keyboard.down + page.mouseDown/mouseUp', (r) => [
        () => keyboard.down('Shift'), () => page.mouseDown(...point(r)), () => page.mouseUp(...point(r)),
        () => keyboard.up('Shift'),
      ], (r) => ['keydown:Shift+S', `mousedown:${at(r, true)}`, `mouseup:${at(r, true)}`, 'keyup:Shift']],
      ['mouse.move + mouse.down/up', (r) => [
        () => mouse.move(...point(r)), () => mouse.down(), () => mouse.up(),
      ], (r) => [`mousedown:${at(r, false)}`, `mouseup:${at(r, false)}`]],
      // The modifiers the keyboard holds reach its own key events too.
      ['keyboard.down(Shift, Control) + keyboard.press', () => [
        () => keyboard.down('Shift'), () => keyboard.press('ArrowLeft'), () => keyboard.down('Control'),
        () => keyboard.press('End'), () => keyboard.up('Control'), () => keyboard.up('Shift'), () => keyboard.press('ArrowLeft'),
      ], () => ['keydown:Shift+S', 'keydown:ArrowLeft+S', 'keyup:ArrowLeft+S', 'keydown:Control+SC', 'keydown:End+SC',
        'keyup:End+SC', 'keyup:Control+S', 'keyup:Shift', 'keydown:ArrowLeft', 'keyup:ArrowLeft']],
      ['keyboard.type + keyboard.press', () => [
        () => keyboard.type('ab'), () => keyboard.press('Enter'), () => keyboard.type('c'),
      ], () => ['keydown:a', 'keyup:a', 'keydown:b', 'keyup:b', 'keydown:Enter', 'keyup:Enter', 'keydown:c', 'keyup:c']],
    ];

    for (const [name, calls, expected] of cases) {
      await t.test(name, async () => {
        for (let r = 0; r < ROUNDS; r++) {
          await page.evaluate('log.length = 0');
          const want = expected(r);
          const { settled } = await settleOrder(calls(r));
          const log = await page.evaluate((n) => count(n), want.length);
          assert.deepStrictEqual(log, want, `round ${r}`);
          assert.deepStrictEqual(settled, inOrder(settled.length), `round ${r}: settle order`);
        }
      });
    }

    await t.test('page.evaluate and frame.evaluate alternately run and settle in call order', async () => {
      const frame = page.mainFrame();
      for (let r = 0; r < ROUNDS; r++) {
        await page.evaluate('evals.length = 0');
        const calls = inOrder(8).map((i) => {
          const run = (n) => { evals.push(n); return n; };
          return i % 2 === 0 ? () => page.evaluate(run, i) : () => frame.evaluate(run, i);
        });
        const { settled, values } = await settleOrder(calls);
        assert.deepStrictEqual(values, inOrder(8), `round ${r}: values`);
        assert.deepStrictEqual(await page.evaluate(() => evals), inOrder(8), `round ${r}: run order`);
        assert.deepStrictEqual(settled, inOrder(8), `round ${r}: settle order`);
      }
    });

    await t.test('a shift-click written as keyboard.down + click selects a range', async () => {
      await page.goto(server.url('/list'));
      const selects = [
        ['locator.click', (id) => page.locator(`#${id}`).click()],
        ['mouse.click', async (id) => {
          const box = await page.locator(`#${id}`).boundingBox();
          await mouse.click(box.x + box.width / 2, box.y + box.height / 2);
        }],
      ];
      for (const [name, click] of selects) {
        await click('i2');
        await keyboard.down('Shift');
        await click('i5');
        await keyboard.up('Shift');
        assert.deepStrictEqual(await page.evaluate(() => selected()), ['i2', 'i3', 'i4', 'i5'], name);
        // Released, Shift no longer reaches the mouse.
        await click('i6');
        assert.deepStrictEqual(await page.evaluate(() => selected()), ['i6'], `${name} after the release`);
      }
    });
  });
}
