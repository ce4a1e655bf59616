'use strict';
// The highlight support script, the document's one shared overlay and the
// locator picker, driven with trusted input through the core.

const test = require('node:test');
const assert = require('node:assert');
const { engineBrowsers, openEnginePage, pageScript } = require('./support/engine_page');

// Keeps the closed shadow roots of the engine's overlays, so the test can read
// what they show: per overlay in the document, the colour of each box and the
// text of each tooltip.
const OVERLAY_PROBE = `<script>
  window.overlays = [];
  const attach = Element.prototype.attachShadow;
  Element.prototype.attachShadow = function (init) {
    const root = attach.call(this, init);
    if (this.localName === 'x-zq-highlight') overlays.push(root);
    return root;
  };
  window.shown = () => overlays.filter((r) => r.host.isConnected).map((r) => ({
    boxes: [...r.querySelectorAll('.box')].map((b) => getComputedStyle(b).backgroundColor),
    tooltips: [...r.querySelectorAll('.tooltip')].map((t) => t.textContent),
  }));
  window.colour = (c) => {
    const d = document.createElement('i');
    d.style.backgroundColor = c;
    document.documentElement.append(d);
    const value = getComputedStyle(d).backgroundColor;
    d.remove();
    return value;
  };
</script>`;

const centre = (page, css) => page.evaluate(`(() => {
  const r = document.querySelector(${JSON.stringify(css)}).getBoundingClientRect();
  return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
})()`);

async function until(what, check, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

for (const browser of engineBrowsers()) {
  test(`highlight support and the picker in ${browser}`, async (t) => {
    const page = await openEnginePage(browser);
    t.after(() => page.close());
    const support = pageScript('highlightSupport');
    const picker = pageScript('picker');
    const poll = async () => JSON.parse(await page.evaluate(pageScript('pickerPoll')));

    await t.test('selector highlights and locator highlights share one overlay', async () => {
      await page.setContent(`${OVERLAY_PROBE}<button>Save</button><button>Save draft</button><button>Load</button><p>text</p>`);
      const [one, several] = [await page.evaluate("colour('#6fa8dc7f')"), await page.evaluate("colour('#f6b26b7f')")];
      assert.strictEqual(await page.evaluate(`(${support}, window.__zq.__recorderSupport)`), true);
      await page.evaluate(`window.__zq._injected.addHighlight('internal:role=button[name="Save"i]')`);
      await page.evaluate(`window.__zq._injected.addHighlight('internal:role=button[name="Load"i]')`);
      assert.deepStrictEqual(await page.evaluate('shown()'), [{
        boxes: [several, several, one],
        tooltips: [
          "getByRole('button', { name: 'Save' }) [1 of 2]",
          "getByRole('button', { name: 'Save' }) [2 of 2]",
          "getByRole('button', { name: 'Load' })",
        ],
      }]);
      // The overlay follows the page: a new match shows on the next frame.
      await page.evaluate("document.body.insertAdjacentHTML('beforeend', '<button>Load more</button>')");
      await until('the second Load box', async () => (await page.evaluate('shown()'))[0].tooltips.length === 4);
      await page.evaluate(`window.__zq._injected.removeHighlight('internal:role=button[name="Save"i]')`);
      assert.deepStrictEqual((await page.evaluate('shown()'))[0].boxes, [several, several]);
      await page.evaluate(`window.__zq._injected.removeHighlight('internal:role=button[name="Load"i]')`);
      assert.deepStrictEqual(await page.evaluate('shown()'), [{ boxes: [], tooltips: [] }]);
      // A locator's highlight draws into the same overlay ...
      await page.evaluate(`window.__zq.addHighlight(${page.partsJson('p')})`);
      assert.deepStrictEqual(await page.evaluate('[overlays.length, shown()[0].boxes.length]'), [1, 1]);
      // ... and the page's hideHighlight expression removes it.
      await page.evaluate(pageScript('hideHighlight'));
      assert.strictEqual(await page.evaluate("document.querySelectorAll('x-zq-highlight').length"), 0);
      assert.deepStrictEqual(await page.evaluate('shown()'), []);
    });

    await t.test('the hideHighlight expression works without the support script', async () => {
      await page.setContent(`${OVERLAY_PROBE}<p>text</p>`);
      assert.strictEqual(await page.evaluate('typeof window.__zq._injected.hideHighlight'), 'function');
      await page.evaluate(`window.__zq.addHighlight(${page.partsJson('p')})`);
      assert.strictEqual(await page.evaluate("document.querySelectorAll('x-zq-highlight').length"), 1);
      await page.evaluate(pageScript('hideHighlight'));
      assert.strictEqual(await page.evaluate("document.querySelectorAll('x-zq-highlight').length"), 0);
      // Nothing highlighted, and no engine at all: nothing happens.
      await page.evaluate(pageScript('hideHighlight'));
      // (The page cannot remove the engine: the script sees a window of its own.)
      assert.strictEqual(await page.evaluate(`(() => {
        (function (window) { ${pageScript('hideHighlight')}; })({ __zq: undefined });
        return 'ok';
      })()`), 'ok');
    });

    await t.test('the support script runs once and only beside the engine', async () => {
      await page.setContent('<p>text</p>');
      const outcome = await page.evaluate(`(() => {
        const saved = window.__zq;
        // The page cannot replace the engine's name: each stand-in goes in a
        // window of its own that the script sees instead.
        const stand = [undefined, {}, { _injected: {} }].map((standIn) => {
          const own = { __zq: standIn };
          (function (window) { ${support}; })(own);
          return String(JSON.stringify(own.__zq));
        });
        ${support};
        const first = ['createHighlight', 'addHighlight', 'removeHighlight', 'hideHighlight'].map((n) => saved._injected[n]);
        ${support};
        const second = ['createHighlight', 'addHighlight', 'removeHighlight', 'hideHighlight'].map((n) => saved._injected[n]);
        return { stand, added: first.every((f) => typeof f === 'function'), same: first.every((f, i) => f === second[i]) };
      })()`);
      assert.deepStrictEqual(outcome, { stand: ['undefined', '{}', '{"_injected":{}}'], added: true, same: true });
    });

    await t.test('the picker highlights, picks on a trusted click and lets untrusted ones pass', async () => {
      await page.setContent(`${OVERLAY_PROBE}
        <button style="margin:40px">Save</button><button>Load</button>
        <script>
          window.seen = [];
          for (const type of ['mousedown', 'mouseup', 'click']) {
            document.querySelector('button').addEventListener(type, (e) => seen.push(type + (e.isTrusted ? '' : ':untrusted')));
          }
        </script>`);
      await page.evaluate(support);
      await page.evaluate(picker);
      assert.deepStrictEqual(await poll(), { selector: null, active: true });
      assert.strictEqual(await page.evaluate('window.__zqPickerReady'), true);
      const save = await centre(page, 'button');
      await page.mouseMove(save.x, save.y);
      await until('the tooltip', async () => (await page.evaluate('shown()')).some((o) => o.tooltips.length));
      assert.deepStrictEqual(await page.evaluate('shown()'), [{
        boxes: [await page.evaluate("colour('#6fa8dc7f')")],
        tooltips: ["getByRole('button', { name: 'Save' })"],
      }]);
      // A second run of the script while one picks changes nothing.
      await page.evaluate(picker);
      await page.evaluate("document.querySelector('button').click()");
      assert.deepStrictEqual(await poll(), { selector: null, active: true });
      await page.click(save.x, save.y);
      const picked = await until('the pick', async () => (await poll()).selector);
      assert.deepStrictEqual(await poll(), { selector: picked, active: false });
      assert.deepStrictEqual(await page.evaluate('seen'), ['click:untrusted']);
      assert.strictEqual(await page.evaluate(
        `window.__zq.selOne(${page.partsJson(picked)}, true) === document.querySelector('button')`), true);
      assert.strictEqual(await page.evaluate('window.__zqPickerReady'), false);
      assert.deepStrictEqual(await page.evaluate('shown()'), []);
      // Once ended, the page gets its clicks again.
      await page.click(save.x, save.y);
      assert.deepStrictEqual(await page.evaluate('seen'), ['click:untrusted', 'mousedown', 'mouseup', 'click']);
    });

    await t.test('the picker ends without a selector when cancelled', async () => {
      await page.setContent('<button>Save</button>');
      await page.evaluate(support);
      for (const cancel of ['window.__zqPickerCancel()', pageScript('hideHighlight')]) {
        await page.evaluate(picker);
        assert.deepStrictEqual(await poll(), { selector: null, active: true });
        await page.evaluate(cancel);
        assert.deepStrictEqual(await poll(), { selector: null, active: false }, cancel);
        assert.strictEqual(await page.evaluate('window.__zqPickerReady'), false);
        // Cancelling again does nothing.
        await page.evaluate('window.__zqPickerCancel()');
      }
    });
  });
}
