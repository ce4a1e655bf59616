'use strict';
// The tool helper script: console error counting, Markdown, text search, CSS
// queries, selector suggestions and the element list.

const test = require('node:test');
const assert = require('node:assert');
const { engineBrowsers, openEnginePage, pageScript } = require('./support/engine_page');

for (const browser of engineBrowsers()) {
  test(`tool helpers in ${browser}`, async (t) => {
    const page = await openEnginePage(browser);
    t.after(() => page.close());
    const helpers = pageScript('toolHelpers');

    await t.test('added once, beside the engine only', async () => {
      await page.setContent('<script>console.error("before the helpers")</script>');
      // Without an engine (the script sees a window of its own, as the page
      // cannot remove the engine) it adds nothing.
      assert.strictEqual(await page.evaluate(`(() => {
        const own = { __zq: undefined };
        (function (window) { ${helpers}; })(own);
        return own.__zq === undefined;
      })()`), true);
      await page.evaluate(helpers);
      // Errors logged before the first call do not count.
      assert.strictEqual(await page.evaluate('window.__zq.consoleErrors()'), 0);
      await page.evaluate('console.error("one"); console.error("two")');
      assert.strictEqual(await page.evaluate('window.__zq.consoleErrors()'), 2);
      // A second evaluation changes nothing, the count included.
      await page.evaluate(helpers);
      await page.evaluate('console.error("three")');
      assert.strictEqual(await page.evaluate('window.__zq.consoleErrors()'), 3);
      // An engine that carries the flag already is left as it is.
      await page.setContent('<p>x</p>');
      await page.evaluate(`window.__zq.__mcpSupport = true; ${helpers}`);
      assert.deepStrictEqual(await page.evaluate(
        "['consoleErrors', 'extractMarkdown', 'searchPage', 'findElementsCSS', 'suggestSelectors', 'allElements'].map((n) => typeof window.__zq[n])"),
      Array(6).fill('undefined'));
    });

    await t.test('extractMarkdown', async () => {
      await page.setContent('<h1>Title</h1><p>Para with <a href="/x">a  link</a> and <strong>bold</strong>, <b>b</b>, ' +
        '<em>em</em>, <i>i</i>, <code>c()</code>.</p><div>Line one<br>Line two</div><ul><li> first </li><li>second</li></ul>' +
        '<pre>  keep\n  this</pre><img alt="pic" src="/p.png"><h3>Sub</h3><div></div><div></div><div></div><p>End</p>' +
        '<script>var hidden = 1;</script><style>p { color: red }</style><noscript>no</noscript><svg><text>svg</text></svg>' +
        '<iframe srcdoc="framed"></iframe>');
      await page.evaluate(helpers);
      assert.strictEqual(await page.evaluate('window.__zq.extractMarkdown()'), [
        '# Title', '', 'Para with [a link](/x) and **bold**, **b**, *em*, *i*, `c()`.', '',
        'Line one', 'Line two', '- first', '- second', '', '```', '  keep', '  this', '```', '![pic](/p.png)',
        '### Sub', '', 'End',
      ].join('\n'));
    });

    await t.test('searchPage', async () => {
      await page.setContent('<div>Alpha beta ALPHA gamma alpha</div><div id="s">alpha in section</div>');
      await page.evaluate(helpers);
      const search = async (...args) => JSON.parse(await page.evaluate(`window.__zq.searchPage(${args.map((a) => JSON.stringify(a)).join(', ')})`));
      const positions = (reply) => reply.matches.map((m) => [m.match_text, m.char_position]);
      // [pattern, regex, case, context, selector, maximum] -> [text, position] of each match
      const cases = [
        [['alpha', false, false, 0, null, 10], [['Alpha', 0], ['ALPHA', 11], ['alpha', 23], ['alpha', 29]]],
        [['alpha', false, true, 0, null, 10], [['alpha', 23], ['alpha', 29]]],
        [['ALPHA|beta', true, true, 0, null, 10], [['beta', 6], ['ALPHA', 11]]],
        [['a.p', false, false, 0, null, 10], []],
        [['g\\w+a', true, false, 0, null, 10], [['gamma', 17]]],
        [['alpha', false, false, 0, null, 2], [['Alpha', 0], ['ALPHA', 11]]],
        [['alpha', false, false, 0, '#s', 10], [['alpha', 0]]],
        [['', false, false, 0, null, 10], []],
        [['x*', true, false, 0, null, 10], []],
        [['beta|x*', true, false, 0, null, 10], [['beta', 6]]],
      ];
      for (const [args, expected] of cases) {
        const reply = await search(...args);
        assert.deepStrictEqual(positions(reply), expected, JSON.stringify(args));
        assert.strictEqual(reply.total, expected.length, JSON.stringify(args));
        assert.strictEqual(reply.has_more, false);
        for (const m of reply.matches) assert.strictEqual(m.element_path, '');
      }
      assert.deepStrictEqual((await search('beta', false, false, 3, null, 10)).matches[0].context, 'ha beta AL');
      assert.deepStrictEqual((await search('Alpha', false, true, 4, null, 10)).matches[0].context, 'Alpha bet');
      assert.deepStrictEqual(await search('(', true, false, 0, null, 10), { error: 'Invalid pattern' });
    });

    await t.test('findElementsCSS', async () => {
      await page.setContent(`<a href="/1" title="one">  First link  </a><a href="/2">Second</a><a>${'x'.repeat(300)}</a>`);
      await page.evaluate(helpers);
      const find = async (...args) => JSON.parse(await page.evaluate(`window.__zq.findElementsCSS(${args.map((a) => JSON.stringify(a)).join(', ')})`));
      assert.deepStrictEqual(await find('a', ['href', 'title'], 2, true), [
        { index: 0, tag: 'a', href: '/1', title: 'one', text: 'First link' },
        { index: 1, tag: 'a', href: '/2', text: 'Second' },
      ]);
      assert.deepStrictEqual(await find('A', [], 5, false), [{ index: 0, tag: 'a' }, { index: 1, tag: 'a' }, { index: 2, tag: 'a' }]);
      assert.strictEqual((await find('a', [], 5, true))[2].text.length, 200);
      const invalid = await find('a[', [], 5, false);
      assert.deepStrictEqual(Object.keys(invalid), ['error']);
      assert.ok(invalid.error.length > 0);
    });

    await t.test('suggestSelectors: every suggestion parses and finds its element', async () => {
      await page.setContent(`<input id="1st" name='q"x' type="text"><button type="submit">Go</button><a href="#">link</a>
        <select name="s\\e"></select><textarea id="a b"></textarea><div id="plain"></div><p id=""></p>`);
      await page.evaluate(helpers);
      const { ids, inputs } = JSON.parse(await page.evaluate('window.__zq.suggestSelectors()'));
      assert.deepStrictEqual(ids, ['1st', 'a b', 'plain']);
      assert.strictEqual(inputs.length, 5);
      assert.deepStrictEqual(await page.evaluate(`(() => {
        const fields = [...document.querySelectorAll('input, textarea, select, button, a')];
        return ${JSON.stringify(inputs)}.map((s, i) => [...document.querySelectorAll(s)].includes(fields[i]));
      })()`), [true, true, true, true, true]);
      assert.strictEqual(inputs[1], 'button[type="submit"]');
    });

    await t.test('allElements lists shadow roots after their hosts', async () => {
      await page.setContent(`<div id="h"><i id="light"></i></div><p id="after"></p>
        <script>document.getElementById('h').attachShadow({ mode: 'open' }).innerHTML = '<span id="s1"><b id="s2"></b></span><slot></slot>';</script>`);
      await page.evaluate(helpers);
      assert.deepStrictEqual(await page.evaluate('window.__zq.allElements().filter((e) => e.id).map((e) => e.id)'),
        ['h', 's1', 's2', 'light', 'after']);
      assert.deepStrictEqual(await page.evaluate("window.__zq.allElements(document.getElementById('h')).map((e) => e.id || e.localName)"),
        ['s1', 's2', 'slot', 'light']);
      assert.strictEqual(await page.evaluate("window.__zq.allElements()[0] === document.documentElement"), true);
    });
  });
}
