'use strict';
// The recorder script as an init script: trusted input through the core turns
// into action texts, which a collecting page function receives.

const test = require('node:test');
const assert = require('node:assert');
const { engineBrowsers, isPlainLocatorChain, openEnginePage, pageScript } = require('./support/engine_page');
const { firefoxFault } = require('./support/browsers');

// The page function the recorder calls, in front of the collecting one: it
// adds the document's start time and a counter, so the texts can be put back
// in the order the page sent them whatever order their calls arrive in.
const ORDERED = `(() => {
  let sent = 0;
  window.__zqRecorderAction = (text) => window.__recorded(JSON.stringify([performance.timeOrigin, ++sent, text]));
})()`;

const FIXTURE = `
  <style>body { margin: 0; } input, button, select, a, p, div { font: 16px sans-serif; margin: 6px; display: block; }</style>
  <input id="field"><button id="done">Done</button><input type="checkbox" id="cb" aria-label="Agree">
  <select id="sel"><option value="a">A</option><option value="b">B</option></select>
  <input type="submit" value="Send" id="send">
  <button id="soon" onclick="history.pushState({}, '', '/soon'); this.textContent = 'Went'">Soon</button>
  <a id="next" href="/next.html">Next</a><p id="text">Plain text</p><div id="host"></div>
  <script>
    document.getElementById('host').attachShadow({ mode: 'open' }).innerHTML = '<button id="inner">Inner</button>';
  </script>`;

// The double click's presses go to the core one by one.
const PRESSES_NOT_COUNTED = 'a press sent in an input.performActions of its own is counted as a first press '
  + 'whatever its click count: no dblclick follows';

for (const browser of engineBrowsers()) {
  test(`recorder script in ${browser}`, async (t) => {
    const page = await openEnginePage(browser);
    t.after(() => page.close());
    await page.collect('__recorded');
    for (const script of [ORDERED, pageScript('highlightSupport'), pageScript('recorder')]) await page.addInitScript(script);
    const nextUrl = page.server.route(`<!doctype html><body>${FIXTURE}</body>`, '/next.html');

    // Elements by id, the one in the shadow root included.
    const centre = async (id) => page.evaluate(`(() => {
      const el = document.getElementById(${JSON.stringify(id)}) || document.getElementById('host').shadowRoot.getElementById(${JSON.stringify(id)});
      const r = el.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    })()`);
    const click = async (id) => {
      const { x, y } = await centre(id);
      await page.click(x, y);
    };
    const sortedTexts = () => page.collected('__recorded').map((text) => JSON.parse(text))
      .sort((a, b) => a[0] - b[0] || a[1] - b[1]).map(([, , text]) => JSON.parse(text));
    // An action as [type, the id of its element (or the URL), value or key];
    // every selector must find its element and come with its locator text.
    const brief = async (action) => {
      if (action.type === 'navigate') return [action.type, action.url];
      const id = await page.evaluate(`(() => {
        const el = window.__zq.selOne(${page.partsJson(action.selector)}, true);
        return el ? el.id : null;
      })()`);
      assert.strictEqual(action.locator, await page.evaluate(
        `window.__zq._injected.utils.asLocator('javascript', ${JSON.stringify(action.selector)})`));
      assert.strictEqual(isPlainLocatorChain(action.locator), true, action.locator);
      const extra = action.value ?? action.key;
      return extra === undefined ? [action.type, id] : [action.type, id, extra];
    };

    // [what, steps, the actions they give]. Each case starts in a new document
    // and ends with a click on Done, so an action that should not come would
    // show before it.
    const cases = [
      ['typing then a click (with the script run twice)', async () => {
        await page.evaluate(pageScript('recorder'));
        await click('field');
        await page.type('ab');
        await page.type('c');
        await click('done');
      }, [['fill', 'field', 'abc'], ['click', 'done']]],
      ['Enter in a field sends the fill, then the key', async () => {
        await click('field');
        await page.type('ab');
        await page.press('Enter');
        await click('done');
      }, [['fill', 'field', 'ab'], ['press', 'field', 'Enter'], ['click', 'done']]],
      ['Backspace in a field is typing', async () => {
        await click('field');
        await page.type('ab');
        await page.press('Backspace');
        await click('done');
      }, [['fill', 'field', 'a'], ['click', 'done']]],
      ['Enter out of a field is a press', async () => {
        await click('text');
        await page.press('Enter');
        await click('done');
      }, [['click', 'text'], ['press', '', 'Enter'], ['click', 'done']]],
      ['Backspace out of a field is a press', async () => {
        await click('done');
        await page.press('Backspace');
        await click('done');
      }, [['click', 'done'], ['press', 'done', 'Backspace'], ['click', 'done']]],
      ['Shift with a letter is no press, Control with one is', async () => {
        await click('done');
        await page.press('Shift+a');
        await page.press('Control+a');
        await click('done');
      }, [['click', 'done'], ['press', 'done', 'Control+a'], ['click', 'done']]],
      ['a check box checks and unchecks', async () => {
        await click('cb');
        await click('cb');
        await click('done');
      }, [['check', 'cb'], ['uncheck', 'cb'], ['click', 'done']]],
      ['a select sends its value', async () => {
        await page.evaluate("document.getElementById('sel').focus()");
        await page.press('ArrowDown');
        await click('done');
      }, [['press', 'sel', 'ArrowDown'], ['select', 'sel', 'b'], ['click', 'done']]],
      ['a double click is two clicks and a dblclick', async () => {
        const { x, y } = await centre('done');
        await page.dblclick(x, y);
        await click('done');
      }, [['click', 'done'], ['click', 'done'], ['dblclick', 'done'], ['click', 'done']], PRESSES_NOT_COUNTED],
      ['a click in a shadow root names the element inside', async () => {
        await click('inner');
        await click('done');
      }, [['click', 'inner'], ['click', 'done']]],
      ['an input of type submit is clicked like a button', async () => {
        await click('send');
        await click('done');
      }, [['click', 'send'], ['click', 'done']]],
      ['untrusted events are not recorded', async () => {
        await page.evaluate("document.getElementById('done').click(); document.getElementById('cb').click()");
        await click('done');
      }, [['click', 'done']]],
      ['a history change within 300 ms of a click is the click', async () => {
        await click('soon');
        await click('done');
      }, [['click', 'soon'], ['click', 'done']]],
      ['history and hash changes are navigations', async () => {
        await page.evaluate("history.pushState({}, '', '/pushed'); document.body.append('changed')");
        await page.evaluate("location.hash = 'part'");
        await click('done');
      }, [['navigate', `${page.server.base}/pushed`], ['navigate', `${page.server.base}/pushed#part`], ['click', 'done']]],
      ['a history change 300 ms after a click is a navigation', async () => {
        await click('done');
        // The time since the click is what this case is about.
        await page.evaluate('new Promise((resolve) => setTimeout(resolve, 350))');
        await page.evaluate("history.pushState({}, '', '/later'); document.body.append('changed')");
        await click('done');
      }, [['click', 'done'], ['navigate', `${page.server.base}/later`], ['click', 'done']]],
      ['a new document records afresh and sends no navigation', async () => {
        await click('next');
        await waitForDocument(nextUrl);
        await click('field');
        await page.type('z');
        await click('done');
      }, [['click', 'next'], ['fill', 'field', 'z'], ['click', 'done']]],
    ];

    async function waitForDocument(url) {
      const deadline = Date.now() + 10000;
      for (;;) {
        try {
          if (await page.evaluate(`location.href === ${JSON.stringify(url)} && document.readyState === 'complete' && window.__zqRecorder === true`)) return;
        } catch (e) {
          // The old document went away under the evaluation.
        }
        if (Date.now() > deadline) throw new Error(`no document at ${url}`);
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    }

    for (const [what, steps, expected, fault] of cases) {
      await t.test(what, fault ? firefoxFault(browser, fault) : {}, async () => {
        await page.setContent(FIXTURE);
        const before = page.collected('__recorded').length;
        await steps();
        await page.waitForCollected('__recorded', before + expected.length);
        const actions = sortedTexts().slice(before);
        const got = [];
        for (const action of actions) got.push(await brief(action));
        assert.deepStrictEqual(got, expected);
      });
    }

    await t.test('started before the markup, its overlay attaches to the root element', async () => {
      await page.setContent(FIXTURE);
      assert.strictEqual(await page.evaluate(
        "[...document.querySelectorAll('x-zq-highlight')].every((e) => e.parentNode === document.documentElement) && document.querySelectorAll('x-zq-highlight').length"), 1);
    });

    await t.test('without the engine the recorder only sets its flag', async () => {
      await page.setContent(FIXTURE);
      // The page cannot remove the engine: the script sees a window of its own.
      assert.strictEqual(await page.evaluate(`(() => {
        const own = { __zq: undefined, __zqRecorder: undefined };
        (function (window) { ${pageScript('recorder')}; })(own);
        return own.__zqRecorder;
      })()`), true);
    });
  });
}
