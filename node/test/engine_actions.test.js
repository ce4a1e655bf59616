'use strict';
// Element states, click preparation and the hit-target interceptor of the
// page-side engine, in Chromium.

const test = require('node:test');
const assert = require('node:assert');
const { engineBrowsers, openEnginePage } = require('./support/engine_page');

// Runs `body` in an async function where `el` is the first match of `css`.
function onElement(page, css, body, frameId) {
  return page.evaluate(`(async () => { const el = document.querySelector(${JSON.stringify(css)}); ${body} })()`, frameId);
}

const ALL_STATES = "['visible','enabled','stable']";
const prep = (page, css, position = 'null', scroll = 'null', frameId = undefined) =>
  onElement(page, css, `return window.__zq.clickPrep(el, ${position}, ${ALL_STATES}, ${scroll});`, frameId);

for (const browser of engineBrowsers()) {
  test(`element actions in ${browser}`, async (t) => {
    const page = await openEnginePage(browser);
    t.after(() => page.close());

    await t.test('clickPrep replies', async () => {
      await page.setContent(`
        <style>
          body { margin: 0; }
          @keyframes slide { from { transform: translateX(0); } to { transform: translateX(300px); } }
          #moving { animation: slide 1s linear infinite; }
          #cover { position: absolute; left: 0; top: 200px; width: 300px; height: 60px; background: red; }
        </style>
        <button id="plain" style="position:absolute; left:10px; top:20px; width:100px; height:40px">Plain</button>
        <button id="hidden" style="display:none">Hidden</button>
        <button id="invisible" style="visibility:hidden">Invisible</button>
        <button id="disabled" disabled style="position:absolute; left:10px; top:80px">Disabled</button>
        <button id="moving" style="position:absolute; left:10px; top:120px">Moving</button>
        <button id="covered" style="position:absolute; left:10px; top:210px">Covered</button>
        <div id="cover"></div>
        <div id="zero" style="position:absolute; left:10px; top:300px; width:0; height:20px"></div>
        <select id="sel"><option>a</option></select>
        <input id="file" type="file">
        <div style="height:3000px"></div>
        <button id="far" style="position:absolute; left:10px; top:2500px; width:50px; height:20px">Far</button>`);
      assert.deepStrictEqual(await prep(page, '#plain'),
        { guard: '', actionable: true, reason: '', point: { x: 60, y: 40 } });
      const notReady = [['#hidden', 'visible'], ['#invisible', 'visible'], ['#disabled', 'enabled'],
        ['#moving', 'stable'], ['#zero', 'visible']];
      for (const [css, reason] of notReady) {
        const reply = await prep(page, css);
        assert.strictEqual(reply.actionable, false, css);
        assert.strictEqual(reply.reason, reason, css);
      }
      // A covered element is ready: the interceptor is what finds the cover.
      assert.strictEqual((await prep(page, '#covered')).actionable, true);
      assert.deepStrictEqual(await prep(page, '#sel'), { guard: 'select', actionable: false, reason: '', point: null });
      assert.strictEqual((await prep(page, '#file')).guard, 'file');
      // Scrolled away: clickPrep scrolls it into view and reports the point in the viewport.
      const far = await prep(page, '#far', 'null', "{block:'end',inline:'end'}");
      assert.strictEqual(far.actionable, true);
      const viewport = await page.evaluate('({ h: innerHeight, y: scrollY })');
      assert.ok(viewport.y > 0 && far.point.y > 0 && far.point.y <= viewport.h, JSON.stringify([far, viewport]));
      // With a position: the padding-box corner plus the position.
      assert.deepStrictEqual((await prep(page, '#plain', '{x:5,y:7}')).point, { x: 10 + 2 + 5, y: 20 + 2 + 7 });
      // Detached.
      assert.deepStrictEqual(await page.evaluate(
        `(async () => { const el = document.createElement('button'); return window.__zq.clickPrep(el, null, ${ALL_STATES}, null); })()`),
      { guard: '', actionable: false, reason: 'connected', point: null });
    });

    await t.test('the point is the centre of the largest visible client rect', async () => {
      await page.setContent(`
        <style>body { margin: 0; font: 20px/20px monospace; }</style>
        <div style="width: 200px; padding-left: 0"><span id="wrap">aaaaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb</span></div>
        <div id="half" style="position:absolute; left:-50px; top:100px; width:100px; height:20px"></div>`);
      const rects = await page.evaluate(
        "[...document.getElementById('wrap').getClientRects()].map((r) => ({ x: r.x, y: r.y, w: r.width, h: r.height }))");
      assert.ok(rects.length >= 2, JSON.stringify(rects));
      const largest = rects.reduce((a, b) => (b.w * b.h > a.w * a.h ? b : a));
      const reply = await prep(page, '#wrap');
      assert.deepStrictEqual(reply.point, { x: largest.x + largest.w / 2, y: largest.y + largest.h / 2 });
      // Only the part inside the viewport counts.
      assert.deepStrictEqual((await prep(page, '#half')).point, { x: 25, y: 110 });
    });

    await t.test('inside nested frames the point is in top-level coordinates', async () => {
      const inner = page.server.route('<body style="margin:0"><button id="deep" style="position:absolute;left:5px;top:6px;width:20px;height:10px">x</button></body>');
      const middle = page.server.route(`<body style="margin:0"><iframe src="${inner}" style="position:absolute;left:30px;top:40px;border:3px solid;padding:2px;width:200px;height:100px"></iframe></body>`);
      await page.setContent(`<style>body{margin:0}</style><iframe src="${middle}" style="position:absolute;left:100px;top:50px;border:0;width:400px;height:300px"></iframe>`);
      const frames = await page.frames();
      const deepFrame = frames.find((f) => f.url === inner);
      const reply = await prep(page, '#deep', 'null', 'null', deepFrame.id);
      assert.strictEqual(reply.actionable, true);
      assert.deepStrictEqual(reply.point, { x: 100 + 30 + 3 + 2 + 5 + 10, y: 50 + 40 + 3 + 2 + 6 + 5 });
    });

    await t.test('the hit interceptor stops a press that would reach a cover', async () => {
      await page.setContent(`
        <style>body{margin:0}</style>
        <button id="target" style="position:absolute;left:10px;top:10px;width:100px;height:40px">Target</button>
        <div id="cover" class="overlay" style="position:absolute;left:0;top:0;width:200px;height:100px">Cover text</div>
        <button id="free" style="position:absolute;left:10px;top:150px;width:100px;height:40px">Free</button>
        <script>
          window.clicks = [];
          for (const id of ['target', 'cover', 'free']) document.getElementById(id).addEventListener('click', () => clicks.push(id));
        </script>`);
      assert.strictEqual(await onElement(page, '#target', "return window.__zq.installHitInterceptor(el, {x: 60, y: 30}, 'mouse');"), 'ok');
      await page.click(60, 30);
      assert.deepStrictEqual(await onElement(page, '#target', 'return window.__zq.finalizeHitInterceptor();'),
        { hitTargetDescription: '<div id="cover" class="overlay">Cover text</div>' });
      assert.deepStrictEqual(await page.evaluate('clicks'), []);
      // Without a cover the press goes through and the interceptor reports "done".
      assert.strictEqual(await onElement(page, '#free', "return window.__zq.installHitInterceptor(el, {x: 60, y: 170}, 'mouse');"), 'ok');
      await page.click(60, 170);
      assert.strictEqual(await page.evaluate('window.__zq.finalizeHitInterceptor()'), 'done');
      assert.deepStrictEqual(await page.evaluate('clicks'), ['free']);
      // Once finalized nothing is stopped any more.
      await page.click(60, 30);
      assert.deepStrictEqual(await page.evaluate('clicks'), ['free', 'cover']);
      assert.strictEqual(await page.evaluate('window.__zq.finalizeHitInterceptor()'), 'done');
      assert.strictEqual(await page.evaluate("window.__zq.installHitInterceptor(document.createElement('p'), {x: 1, y: 1}, 'mouse')"), 'error:notconnected');
    });

    await t.test('checkElementStates, awaitStates and isActionable', async () => {
      await page.setContent(`
        <input id="text"><input id="ro" readonly><textarea id="ta" disabled></textarea>
        <fieldset disabled><input id="infs"></fieldset>
        <div id="ce" contenteditable="true">edit</div><div id="plain">plain</div>
        <div id="ariatb" role="textbox" aria-readonly="true">x</div>
        <button id="ariadis" aria-disabled="true">x</button>
        <div id="gone" style="display:none">x</div>
        <input id="cb" type="checkbox" checked>`);
      const cases = [
        ['#text', ['visible', 'enabled', 'editable'], 'done'],
        ['#ro', ['visible', 'enabled', 'editable'], 'error:noteditable'],
        ['#ta', ['visible', 'enabled'], 'error:notenabled'],
        ['#ta', ['disabled'], 'done'],
        ['#infs', ['enabled'], 'error:notenabled'],
        ['#ce', ['editable'], 'done'],
        ['#ariatb', ['editable'], 'error:noteditable'],
        ['#ariadis', ['enabled'], 'error:notenabled'],
        ['#gone', ['visible'], 'error:notvisible'],
        ['#gone', ['hidden'], 'done'],
        ['#text', ['stable'], 'done'],
        ['#text', ['visible', 'stable', 'enabled'], 'done'],
        ['#cb', ['checked'], 'done'],
        ['#cb', ['unchecked'], 'error:notunchecked'],
      ];
      for (const [css, states, expected] of cases) {
        assert.strictEqual(await onElement(page, css, `return window.__zq.checkElementStates(el, ${JSON.stringify(states)});`),
          expected, `${css} ${states}`);
      }
      await assert.rejects(onElement(page, '#plain', "return window.__zq.checkElementStates(el, ['editable']);"), /is not an <input>/);
      // Firefox may pass an exception on with its quotes escaped.
      await assert.rejects(onElement(page, '#text', "return window.__zq.checkElementStates(el, ['bogus']);"), /Unexpected element state \\?"bogus\\?"/);
      const detached = "const d = document.createElement('input');";
      assert.strictEqual(await page.evaluate(`(() => { ${detached} return window.__zq.checkElementStates(d, ['visible']); })()`), 'error:notconnected');
      assert.strictEqual(await page.evaluate(`(() => { ${detached} return window.__zq.checkElementStates(d, ['hidden']); })()`), 'done');

      assert.strictEqual(await onElement(page, '#text', "return window.__zq.awaitStates(el, ['visible', 'stable']);"), undefined);
      assert.strictEqual(await onElement(page, '#gone', "return window.__zq.awaitStates(el, ['visible']);"), 'visible');
      assert.strictEqual(await page.evaluate(`(async () => { ${detached} return window.__zq.awaitStates(d, ['visible']); })()`), 'connected');

      assert.deepStrictEqual(await onElement(page, '#text', 'return window.__zq.isActionable(el);'), { actionable: true });
      assert.deepStrictEqual(await onElement(page, '#gone', 'return window.__zq.isActionable(el);'), { actionable: false, reason: 'notvisible' });
      assert.deepStrictEqual(await onElement(page, '#ariadis', 'return window.__zq.isActionable(el);'), { actionable: false, reason: 'disabled' });
      assert.deepStrictEqual(await page.evaluate(`(() => { ${detached} return window.__zq.isActionable(d); })()`), { actionable: false, reason: 'notconnected' });
    });

    await t.test('getChecked', async () => {
      await page.setContent(`
        <input id="c1" type="checkbox" checked><input id="c2" type="checkbox">
        <input id="r1" type="radio" checked><div id="a1" role="checkbox" aria-checked="true"></div>
        <div id="a2" role="switch" aria-checked="false"></div><div id="a3" role="checkbox" aria-checked="mixed"></div>
        <label id="lbl"><input type="checkbox" checked> wrapped</label><div id="plain"></div><input id="text">`);
      const cases = [['#c1', true], ['#c2', false], ['#r1', true], ['#a1', true], ['#a2', false], ['#a3', false],
        ['#lbl', true], ['#plain', 'error'], ['#text', 'error']];
      for (const [css, expected] of cases) {
        assert.strictEqual(await onElement(page, css, 'return window.__zq.getChecked(el);'), expected, css);
      }
    });

    await t.test('selectOptions by value, label and index', async () => {
      const html = `
        <select id="one"><option value="r">Red</option><option value="g">  Green  apple </option><option value="b" disabled>Blue</option></select>
        <select id="many" multiple><option value="1">One</option><option value="2">Two</option><option value="3">Three</option></select>
        <label for="one" id="lbl">Colour</label><div id="plain"></div>
        <script>window.events = []; for (const id of ['one', 'many']) for (const t of ['input', 'change'])
          document.getElementById(id).addEventListener(t, () => events.push(id + ':' + t));</script>`;
      const select = (css, descriptors) =>
        onElement(page, css, `return window.__zq.selectOptions.apply(null, [el].concat(${JSON.stringify(descriptors)}));`);
      const cases = [
        ['#one', [{ value: 'g' }], ['g']],
        ['#one', [{ label: 'Green apple' }], ['g']],
        ['#one', [{ index: 0 }], ['r']],
        ['#one', [{ value: 'zzz' }, { value: 'r' }], ['r']],
        ['#one', [{ value: 'zzz' }], 'error:optionsnotfound'],
        ['#one', [{ value: 'b' }], 'error:optionnotenabled'],
        ['#lbl', [{ label: 'Red' }], ['r']],
        ['#many', [{ value: '3' }, { label: 'One' }], ['1', '3']],
        ['#many', [{ value: '1' }, { value: 'nope' }], 'error:optionsnotfound'],
        ['#many', [], []],
        ['#one', [{ value: 'r', label: 'Green apple' }], 'error:optionsnotfound'],
      ];
      for (const [css, descriptors, expected] of cases) {
        await page.setContent(html);
        assert.deepStrictEqual(await select(css, descriptors), expected, `${css} ${JSON.stringify(descriptors)}`);
      }
      await page.setContent(html);
      await select('#many', [{ index: 1 }]);
      assert.deepStrictEqual(await page.evaluate("[document.getElementById('many').value, events]"), ['2', ['many:input', 'many:change']]);
      await select('#many', []);
      assert.deepStrictEqual(await page.evaluate("[...document.getElementById('many').selectedOptions].length"), 0);
      await assert.rejects(select('#plain', [{ value: 'x' }]), /Element is not a <select> element/);
      assert.strictEqual(await page.evaluate("window.__zq.selectOptions(document.createElement('select'), {value: 'x'})"), 'error:notconnected');
    });

    await t.test('clearAndDispatch', async () => {
      await page.setContent(`<input id="i" value="abc"><textarea id="t">xyz</textarea><div id="ce" contenteditable>text</div>
        <script>window.events = []; for (const id of ['i', 't', 'ce']) for (const t of ['input', 'change'])
          document.getElementById(id).addEventListener(t, () => events.push(id + ':' + t));</script>`);
      for (const css of ['#i', '#t', '#ce']) await onElement(page, css, 'window.__zq.clearAndDispatch(el);');
      assert.deepStrictEqual(await page.evaluate(
        "[document.getElementById('i').value, document.getElementById('t').value, document.getElementById('ce').textContent, events, document.activeElement.id]"),
      ['', '', '', ['i:input', 'i:change', 't:input', 't:change', 'ce:input'], 'ce']);
    });

    await t.test('scrollInfo', async () => {
      await page.setContent('<div style="height:5000px"></div>');
      await page.evaluate('window.scrollTo(0, 300)');
      const info = JSON.parse(await page.evaluate('window.__zq.scrollInfo()'));
      assert.strictEqual(info.scrollY, 300);
      assert.ok(info.scrollHeight >= 5000 && info.viewportHeight > 0, JSON.stringify(info));
    });
  });
}
