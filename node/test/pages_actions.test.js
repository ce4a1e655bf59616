'use strict';
// Pages in JavaScript, acting and reading by selector in the main frame: the actions seen in
// the page's event log, their refusals and time-outs, the reads, the element queries and the
// locator builders.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const k = require(path.join(__dirname, '..', '..'));

// Every event of these types, as "type:id" of its target, in order.
const EVENT_LOG = `<script>
  window.log = [];
  for (const type of ['click', 'dblclick', 'input', 'change', 'keydown', 'mouseover', 'touchstart', 'focus',
    'custom', 'drop']) {
    document.addEventListener(type, (e) => {
      log.push(type + ':' + (e.target.id || e.target.nodeName));
      if (type === 'drop') e.preventDefault();
    }, true);
  }
  document.addEventListener('dragover', (e) => e.preventDefault(), true);
</script>`;

const ACTIONS = `${EVENT_LOG}
  <button id="b">b</button>
  <input id="t"><input type="checkbox" id="c">
  <select id="s"><option>x</option><option>y</option></select>
  <input type="file" id="f">
  <div id="src" draggable="true" style="width: 60px; height: 30px">src</div>
  <div id="dst" style="width: 60px; height: 30px">dst</div>
  <div class="two" draggable="true">1</div><div class="two" draggable="true">2</div>`;

const READS = `<p id="p" title="it's \\" data-x='a"b'>para <span>x</span></p>
  <input id="ro" value="v" readonly><input id="dis" disabled>
  <input type="checkbox" class="box" checked><input type="checkbox" class="box">
  <p class="two">first</p><p class="two">second</p><p id="gone" style="display: none">gone</p>`;

for (const browser of testBrowsers()) {
  test(`${browser}: page actions, reads and builders`, async (t) => {
    const server = await startServer({
      routes: {
        '/actions': { body: ACTIONS },
        '/reads': { body: READS },
        '/two': { body: `${EVENT_LOG}<button id="one">1</button><button id="two">2</button><div id="dst">dst</div>` },
        '/builders': {
          body: `<h2>Level two</h2><h3>Level three</h3><p>say a>>b here</p>
            <button data-testid='a"b'>test id</button><span title="5">five</span>`,
        },
      },
    });
    const b = await k[browser]().launch();
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-pages-'));
    t.after(async () => {
      await b.close();
      await server.close();
      fs.rmSync(dir, { recursive: true, force: true });
    });
    const context = b.newContext();
    const page = await context.newPage();

    await t.test('each action is seen in the page', async () => {
      await page.goto(server.url('/actions'));
      const upload = path.join(dir, 'upload.txt');
      fs.writeFileSync(upload, 'u');
      const files = 'Array.from(document.querySelector("#f").files).map((f) => f.name)';
      const cases = [
        [() => page.click('#b'), undefined, ['click:b']],
        [() => page.dblclick('#b', null), undefined, ['click:b', 'click:b', 'dblclick:b']],
        [() => page.hover('#t'), undefined, ['mouseover:t']],
        [() => page.focus('#t', 'ignored'), undefined, ['focus:t']],
        [() => page.fill('#t', 'hello'), undefined, ['input:t'], 'document.querySelector("#t").value', 'hello'],
        [() => page.press('#t', 'End', { delay: 0 }), undefined, ['keydown:t']],
        [() => page.typeStr('!x', 'ignored'), undefined, ['keydown:t', 'input:t', 'keydown:t', 'input:t'],
          'document.querySelector("#t").value', 'hello!x'],
        [() => page.check('#c'), undefined, ['click:c', 'input:c', 'change:c'], 'document.querySelector("#c").checked', true],
        [() => page.uncheck('#c', undefined), undefined, ['click:c', 'input:c', 'change:c'],
          'document.querySelector("#c").checked', false],
        [() => page.setChecked('#c', true), undefined, ['click:c', 'input:c', 'change:c'],
          'document.querySelector("#c").checked', true],
        [() => page.dispatchEvent('#b', 'custom', { bubbles: true }), undefined, ['custom:b']],
        // A single string still resolves with an array.
        [() => page.selectOption('#s', 'y'), ['y'], ['input:s', 'change:s'], 'document.querySelector("#s").value', 'y'],
        [() => page.setInputFiles('#f', upload), undefined, ['input:f', 'change:f'], files, ['upload.txt']],
        [() => page.setInputFiles('#f', { name: 'p.txt', mimeType: 'text/plain', buffer: Buffer.from('p') }), undefined,
          ['input:f', 'change:f'], files, ['p.txt']],
      ];
      await seenInPage(cases);
    });

    await t.test('drag and drop is seen in the page', async () => {
      await page.goto(server.url('/actions'));
      // Chromium ends a native drag after it has acknowledged the release, so the
      // drop can reach the page a moment after dragAndDrop resolves: wait for it.
      const dropped = () => page.waitForFunction('log.includes("drop:dst")', 5000);
      await seenInPage([
        [async () => { await page.dragAndDrop('#src', '#dst'); await dropped(); }, undefined, ['drop:dst']],
        // Not strict: the first of the two buttons is dragged.
        [async () => { await page.dragAndDrop('.two', '#dst', { strict: false }); await dropped(); }, undefined,
          ['drop:dst']],
      ]);
    });

    // [action, what it resolves to, expected log entries, probe, probe's value]
    async function seenInPage(cases) {
      for (const [act, answer, events, probe, value] of cases) {
        await page.evaluate('log.length = 0');
        assert.deepStrictEqual(await act(), answer, String(act));
        const log = await page.evaluate('log');
        for (const event of events) assert.ok(log.includes(event), `${act}: ${event} in ${log}`);
        if (probe) assert.deepStrictEqual(await page.evaluate(probe), value, String(act));
      }
    }

    await t.test('tap in a touch context', async () => {
      const touch = b.newContext({ hasTouch: true });
      const p = await touch.newPage();
      await p.goto(server.url('/actions'));
      await p.tap('#b');
      const log = await p.evaluate('log');
      assert.ok(log.includes('touchstart:b') && log.includes('click:b'), String(log));
      await touch.close();
    });

    await t.test('refusals and time-outs', async () => {
      await page.goto(server.url('/two'));
      const strict = { message: 'strict mode violation: selector "button" resolved to 2 elements' };
      for (const act of [() => page.click('button'), () => page.fill('button', 'x'), () => page.dragAndDrop('button', '#dst')]) {
        const started = Date.now();
        await assert.rejects(act(), strict, String(act));
        assert.ok(Date.now() - started < 5000, String(act));
      }
      await assert.rejects(page.click('#missing', { timeout: 200 }),
        { message: /^TimeoutError: Timeout 200ms exceeded while click/ });
      // Without its own time-out an action takes the page's default.
      page.setDefaultTimeout(1000);
      await assert.rejects(page.click('#missing'), { message: /^TimeoutError: Timeout 1000ms exceeded while click/ });
      page.setDefaultTimeout(30000);
      await assert.rejects(page.click('#one', { button: 'Left' }), { message: 'Unknown mouse button: Left' });
      await assert.rejects(page.dblclick('#one', { modifiers: ['Hyper'] }), { message: 'Unknown modifier: Hyper' });
      assert.deepStrictEqual(await page.evaluate('log.filter((e) => e.startsWith("click"))'), []);

      // A time-out of 0 waits for as long as it takes: the element comes after a second.
      const late = page.click('#late', { timeout: 0 });
      await page.evaluate(`new Promise((r) => setTimeout(() => {
        document.body.append(Object.assign(document.createElement('button'), { id: 'late' })); r();
      }, 1000))`);
      await late;
      assert.ok((await page.evaluate('log')).includes('click:late'));

      const thrown = [
        [() => page.setChecked('#c', 'true'), /boolean/i],
        [() => page.setChecked('#c'), /boolean/i],
        [() => page.click(5), /string/i],
        [() => page.typeStr(), /string/i],
        [() => page.click('#b', { timeout: 'x' }), / on ClickOptions\.timeout$/],
        [() => page.selectOption('#s', 5), { message: 'selectOption expects string | string[] | object | object[], got Number' }],
        [() => page.setInputFiles('#f', 7),
          { message: 'setInputFiles expects string | string[] | FilePayload | FilePayload[], got Number' }],
        [() => k.Page.prototype.click.call({}, '#b'),
          { message: 'Failed to unwrap exclusive reference of `Page` type from napi value' }],
      ];
      for (const [call, error] of thrown) assert.throws(call, error, String(call));
    });

    await t.test('reads: one, none and two matches', async () => {
      await page.goto(server.url('/reads'));
      const reads = [
        [() => page.textContent('#p'), 'para x'],
        [() => page.innerHtml('#p'), 'para <span>x</span>'],
        [() => page.innerText('#p'), 'para x'],
        [() => page.inputValue('#ro'), 'v'],
        [() => page.getAttribute('#p', 'title'), "it's \\"],
        [() => page.getAttribute('#p', 'data-x'), 'a"b'],
        [() => page.getAttribute('#p', 'lang'), null],
        [() => page.isChecked('.box'), true],
        [() => page.isEnabled('#dis'), false],
        [() => page.isDisabled('#dis'), true],
        [() => page.isEditable('#ro'), false],
        [() => page.isVisible('#gone'), false],
        [() => page.isHidden('#gone'), true],
        [() => page.textContent('.two'), 'first'],
        [() => page.isVisible('.two'), true],
      ];
      for (const [read, expected] of reads) assert.deepStrictEqual(await read(), expected, String(read));

      // No match: the waiting reads answer after their pauses, the others at once.
      const missing = [
        [() => page.textContent('#none'), null, true],
        [() => page.innerHtml('#none'), '', true],
        [() => page.innerText('#none'), '', true],
        [() => page.inputValue('#none'), '', true],
        [() => page.isChecked('#none'), false, true],
        [() => page.isEnabled('#none'), false, true],
        [() => page.isDisabled('#none'), false, true],
        [() => page.isEditable('#none'), false, true],
        [() => page.isVisible('#none'), false, false],
        [() => page.isHidden('#none'), true, false],
        [() => page.getAttribute('#none', 'id'), null, false],
      ];
      for (const [read, expected, waits] of missing) {
        const started = Date.now();
        assert.deepStrictEqual(await read(), expected, String(read));
        const took = Date.now() - started;
        if (waits) assert.ok(took >= 700, `${read} answered after ${took} ms`);
        else assert.ok(took < 700, `${read} answered after ${took} ms`);
      }
      assert.throws(() => page.textContent(5), /string/i);
      assert.throws(() => page.getAttribute('#p', null), /string/i);
    });

    await t.test('element queries', async () => {
      await page.goto(server.url('/reads'));
      for (const one of [(s) => page.$(s), (s) => page.querySelector(s)]) {
        const found = await one('#p');
        assert.ok(found instanceof k.ElementHandle);
        assert.strictEqual(await one('#none'), null);
        assert.strictEqual(await one('p[['), null);
      }
      for (const all of [(s) => page.$$(s), (s) => page.querySelectorAll(s)]) {
        const found = await all('.two');
        assert.strictEqual(found.length, 2);
        assert.ok(found.every((e) => e instanceof k.ElementHandle));
        assert.deepStrictEqual(await all('#none'), []);
      }
      assert.notStrictEqual(k.Page.prototype.$, k.Page.prototype.querySelector);
      assert.notStrictEqual(k.Page.prototype.$$, k.Page.prototype.querySelectorAll);
      assert.throws(() => page.$(1), /string/i);
    });

    await t.test('builders on the main frame', async () => {
      await page.goto(server.url('/builders'));
      // [locator, its selector, the text of what it finds]
      const cases = [
        [page.getByRole('heading', { level: 2 }), 'internal:role=heading[level=2]', 'Level two'],
        [page.getByText(/a>>b/i), 'internal:text=/a\\x3e\\x3eb/i', 'say a>>b here'],
        // Written as hexadecimal escapes, which every flag set accepts, ">>" never splits the selector.
        [page.getByText(/a>>b/iu), 'internal:text=/a\\x3e\\x3eb/iu', 'say a>>b here'],
        [page.getByTestId('a"b'), 'internal:testid=[data-testid="a\\"b"s]', 'test id'],
        [page.getByTitle('5', { exact: true }), 'internal:attr=[title="5"s]', 'five'],
        [page.locator('h3'), 'h3', 'Level three'],
        [page.locator('h2, h3', { hasText: 'three' }), 'h2, h3 >> internal:has-text="three"', 'Level three'],
      ];
      for (const [locator, selector, text] of cases) {
        assert.ok(locator instanceof k.Locator);
        assert.strictEqual(locator.selector, selector);
        assert.strictEqual(locator.isStrict, true);
        assert.strictEqual(await locator.textContent(), text, selector);
      }
      // The filters in their fixed order, not the object's; a heading has no checked state.
      const role = page.getByRole('heading', { level: 2, checked: false });
      assert.strictEqual(role.selector, 'internal:role=heading[checked=false][level=2]');
      assert.strictEqual(await role.count(), 0);
      const fl = page.frameLocator('iframe >> nth=0');
      assert.ok(fl instanceof k.FrameLocator);
      assert.throws(() => page.getByTitle(5), { message: 'Value is none of these types `String`, `JsRegExpLike`, ' });
      assert.throws(() => page.getByRole(1), /string/i);
      assert.throws(() => page.getByRole('x', { level: 'two' }), / on RoleOptions\.level$/);
    });
  });
}
