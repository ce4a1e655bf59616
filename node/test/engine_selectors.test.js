'use strict';
// The selector engines of the page-side engine on small fixture pages in Chromium.

const test = require('node:test');
const assert = require('node:assert');
const { engineBrowsers, isPlainLocatorChain, openEnginePage } = require('./support/engine_page');

// Every [selector, expected matches as "tag#id"] pair on the current page.
async function expectMatches(page, table) {
  for (const [selector, expected] of table) {
    assert.deepStrictEqual(await page.query(selector), expected, selector);
  }
}

for (const browser of engineBrowsers()) {
  test(`selector engines in ${browser}`, async (t) => {
    const page = await openEnginePage(browser);
    t.after(() => page.close());

    await t.test('css, id and xpath, with open shadow roots pierced', async () => {
      await page.setContent(`
        <div id="outer" class="box"><span id="s1" class="x">one</span>
          <div id="inner" class="box"><span id="s2" class="x">two</span></div></div>
        <div id="host"></div>
        <span id="s4" class="x">four</span>
        <script>
          const root = document.getElementById('host').attachShadow({ mode: 'open' });
          root.innerHTML = '<span id="s3" class="x">three</span><div class="box" id="sbox"><b id="deep">d</b></div>';
        </script>`);
      await expectMatches(page, [
        ['.x', ['span#s1', 'span#s2', 'span#s3', 'span#s4']],
        ['css=div.box > span', ['span#s1', 'span#s2']],
        ['.box >> .x', ['span#s1', 'span#s2']],
        ['#host >> b', ['b#deep']],
        ['id=s3', ['span#s3']],
        ['id=nope', []],
        ['xpath=//span[@class="x"]', ['span#s1', 'span#s2', 'span#s4']],
        // Below the first part an absolute path starts at each match.
        ['#inner >> xpath=//span', ['span#s2']],
        ['xpath=//div[@id="outer"] >> xpath=span', ['span#s1']],
        ['.box >> nth=0 >> .x', ['span#s1', 'span#s2']],
      ]);
    });

    await t.test('text: normalised white space, substring, exact, regex, innermost match', async () => {
      await page.setContent(`
        <div id="d1">Hello <b id="b1">big</b>   World</div>
        <p id="p1">  hello   world  </p>
        <button id="btn"><span id="inbtn">Submit  order</span></button>
        <input id="inp" type="submit" value="Send it">
        <p id="p2">Say "hi" now</p>
        <script>var hidden = 'Hello World';</script>
        <p id="p3" style="display:none">hidden hello world</p>`);
      await expectMatches(page, [
        ['text=hello world', ['p#p1', 'p#p3']],
        ['text=hello big', ['div#d1']],
        ['text="Hello big World"', ['div#d1']],
        ['text="hello big world"', []],
        ['text=BIG', ['b#b1']],
        ['text=/^hello\\s+world$/i', ['p#p1']],
        ['text=submit order', ['span#inbtn']],
        ['text=Send', ['input#inp']],
        ['internal:text="Hello big World"s', ['div#d1']],
        ['internal:text="hello big"i', ['div#d1']],
        ['internal:text="hello big"s', []],
        ['internal:text=/Wor.d/', ['div#d1']],
        ['internal:text="Say \\"hi\\" now"s', ['p#p2']],
        ['text="Say \\"hi\\" now"', ['p#p2']],
        ['#d1 >> text=big', ['b#b1']],
        ['#p1 >> text=world', []],
      ]);
    });

    await t.test('test id, attribute and label engines', async () => {
      await page.setContent(`
        <button id="b1" data-testid="save">Save</button>
        <button id="b2" data-testid="save-all">Save all</button>
        <label for="name">Full  name</label><input id="name">
        <label id="wrap">Email <input id="email" placeholder="you@example.com"></label>
        <span id="pwlabel">Secret</span><input id="pw" aria-labelledby="pwlabel" type="password">
        <input id="q" aria-label="Search the site" title="Site search">
        <img id="logo" alt="Company logo" src="data:,">
        <textarea id="ta" placeholder='Say "something"'></textarea>`);
      await expectMatches(page, [
        ['testid=save', ['button#b1']],
        ['testid="save-all"', ['button#b2']],
        ['internal:testid=[data-testid="save"s]', ['button#b1']],
        ['internal:testid=[data-testid=/^save/]', ['button#b1', 'button#b2']],
        ['label=full name', ['input#name']],
        ['label="Full name"', ['input#name']],
        ['label=email', ['input#email']],
        ['label=secret', ['input#pw']],
        ['label=search the', ['input#q']],
        ['internal:label="Email"s', ['input#email']],
        ['internal:label="mail"i', ['input#email']],
        ['internal:label=/^Full/', ['input#name']],
        ['placeholder=example', ['input#email']],
        ['alt=LOGO', ['img#logo']],
        ['alt="Company"', []],
        ['title="Site search"', ['input#q']],
        ['internal:attr=[placeholder="you@example.com"s]', ['input#email']],
        ['internal:attr=[placeholder="Say \\"something\\""s]', ['textarea#ta']],
        ['internal:attr=[alt="company"i]', ['img#logo']],
        ['internal:attr=[title=/site/i]', ['input#q']],
      ]);
    });

    await t.test('nth, visible and the has family in both body forms', async () => {
      await page.setContent(`
        <ul>
          <li id="l1">Apple <b>red</b></li>
          <li id="l2">Banana <i>yellow</i></li>
          <li id="l3" style="visibility:hidden">Cherry <b>red</b></li>
          <li id="l4">Date</li>
        </ul>`);
      await expectMatches(page, [
        ['li >> nth=0', ['li#l1']],
        ['li >> nth=2', ['li#l3']],
        ['li >> nth=-1', ['li#l4']],
        ['li >> nth=-2', ['li#l3']],
        ['li >> nth=9', []],
        ['li >> visible=true', ['li#l1', 'li#l2', 'li#l4']],
        ['li >> visible=false', ['li#l3']],
        ['li >> visible=true >> nth=-1', ['li#l4']],
        ['li >> has=b', ['li#l1', 'li#l3']],
        ['li >> internal:has="b"', ['li#l1', 'li#l3']],
        ['li >> internal:has="text=yellow"', ['li#l2']],
        ['li >> has-not=b', ['li#l2', 'li#l4']],
        ['li >> internal:has-not="text=red"', ['li#l2', 'li#l4']],
        // Search parts after the first look below each match, not at it.
        ['li >> internal:has="b >> text=red"', []],
        ['li >> has-text=apple', ['li#l1']],
        ['li >> has-text=RED', ['li#l1', 'li#l3']],
        ['li >> internal:has-text="Banana yellow"', ['li#l2']],
        // A quoted builder body still means "contains".
        ['li >> internal:has-text="nana"', ['li#l2']],
        ['li >> internal:has-not-text="red"', ['li#l2', 'li#l4']],
        ['li >> has-not-text=e', []],
      ]);
    });

    await t.test('internal:and, internal:or and chains', async () => {
      await page.setContent(`
        <section id="a"><button id="b1" class="p">One</button><a id="a1" href="#">Link</a></section>
        <section id="b"><button id="b2">Two</button><button id="b3" class="p">Three</button></section>`);
      await expectMatches(page, [
        ['button >> internal:and=".p"', ['button#b1', 'button#b3']],
        ['button >> internal:and="#b >> .p"', ['button#b3']],
        ['a >> internal:or="#b2"', ['a#a1', 'button#b2']],
        ['#b >> button >> internal:or="#a >> button"', ['button#b1', 'button#b2', 'button#b3']],
        ['section >> button >> nth=1', ['button#b2']],
        ['section >> internal:has="a" >> button', ['button#b1']],
        ['#b >> internal:text="three"i', ['button#b3']],
        ['section >>  >> button >> internal:and="internal:text=\\"Two\\"s"', ['button#b2']],
      ]);
    });

    await t.test('selOne: strict violations carry the count; otherwise the first match', async () => {
      await page.setContent('<p id="a">x</p><p id="b">x</p><p id="c">y</p>');
      assert.strictEqual(await page.selOne('p', false), 'p#a');
      assert.strictEqual(await page.selOne('text=y', true), 'p#c');
      assert.strictEqual(await page.selOne('p.none', true), null);
      await assert.rejects(page.selOne('p', true), /strict mode violation: 3\b/);
      await assert.rejects(page.selOne('text=x', true), /strict mode violation: 2\b/);
      // Without the flag strict mode is off.
      assert.strictEqual(await page.evaluate(`window.__zq.selOne(${page.partsJson('p')}).id`), 'a');
    });

    await t.test('sel lists and marks matches under its token, clearing only its own earlier marks', async () => {
      const long = 'x'.repeat(150);
      await page.setContent(`<DIV id="a"> first </DIV><div id="b">${long}</div><svg id="s"><foreignObject id="f"></foreignObject></svg>`);
      assert.deepStrictEqual(await page.sel('div'), [
        { index: 0, tag: 'div', text: 'first' },
        { index: 1, tag: 'div', text: `${'x'.repeat(100)}...` },
      ]);
      const marks = () => page.evaluate(
        "[...document.querySelectorAll('[data-zq-sel]')].map((e) => e.id + '=' + e.getAttribute('data-zq-sel')).join()");
      assert.strictEqual(await marks(), 'a=t:0,b=t:1');
      assert.deepStrictEqual(await page.sel('#b'), [{ index: 0, tag: 'div', text: `${'x'.repeat(100)}...` }]);
      assert.strictEqual(await marks(), 'b=t:0');
      assert.deepStrictEqual(await page.sel('#f'), [{ index: 0, tag: 'foreignobject', text: '' }]);
      assert.deepStrictEqual(await page.sel('#none'), []);
      assert.strictEqual(await marks(), '');
      // The marker selector that the core fetches a match with.
      await page.sel('div');
      assert.strictEqual(await page.evaluate(`window.__zq.selOne([{"engine":"css","body":"[data-zq-sel~='t:1']"}]).id`), 'b');
      // Another call's marks stay; unmarking removes only the call's own.
      await page.sel('#b', undefined, 'u');
      assert.strictEqual(await marks(), 'a=t:0,b=t:1 u:0');
      await page.evaluate("window.__zq.selUnmark('t')");
      assert.strictEqual(await marks(), 'b=u:0');
      await page.evaluate("window.__zq.selUnmark('u')");
      assert.strictEqual(await marks(), '');
    });

    await t.test('marks inside open shadow roots are removed by their own token only', async () => {
      await page.setContent('<div id="host"></div>');
      await page.evaluate("document.getElementById('host').attachShadow({mode: 'open'}).innerHTML = '<i id=in>x</i>'; 0");
      const inner = () => page.evaluate(
        "document.getElementById('host').shadowRoot.getElementById('in').getAttribute('data-zq-sel')");
      await page.sel('i', undefined, 'v');
      await page.sel('i', undefined, 'w');
      assert.strictEqual(await inner(), 'v:0 w:0');
      await page.evaluate("window.__zq.selUnmark('v')");
      assert.strictEqual(await inner(), 'w:0');
      await page.evaluate("window.__zq.selUnmark('w')");
      assert.strictEqual(await inner(), null);
    });

    await t.test('errors name what is wrong; sel reports them as {error}', async () => {
      await page.setContent('<p>x</p>');
      const cases = [
        ['p >> nth=abc', /invalid nth index "abc"/],
        ['p >> visible=maybe', /invalid visible value "maybe"/],
        ['div[', /not a valid selector/],
        ['internal:control=enter-frame >> p', /internal:control=enter-frame/],
        ['p >> internal:has-cross-frame-error=true', /different page or frame/],
        ['internal:role=button[bogus=1]', /unknown filter "bogus"/],
        ['internal:attr=title', /malformed internal:attr selector/],
      ];
      for (const [selector, message] of cases) {
        await assert.rejects(page.selCount(selector), message, selector);
        const reply = await page.sel(selector);
        assert.match(reply.error, message, selector);
        assert.strictEqual(reply.invalidSelector, true, selector);
      }
      await assert.rejects(page.evaluate('window.__zq.selCount([{"engine":"frob","body":"x"}])'), /unknown selector engine "frob"/);
    });

    await t.test('selCount, selAll and _exec', async () => {
      await page.setContent('<div id="r"><p id="p1">a</p><p id="p2">b</p></div><p id="p3">c</p>');
      assert.strictEqual(await page.selCount('p'), 3);
      assert.strictEqual(await page.selCount('p >> nth=5'), 0);
      assert.strictEqual(await page.evaluate('window.__zq.selCount([])'), 0);
      assert.deepStrictEqual(await page.evaluate(
        `window.__zq._exec(${page.partsJson('p')}, document).map((e) => e.textContent)`), ['a', 'b', 'c']);
      assert.deepStrictEqual(await page.evaluate(
        `window.__zq._exec(${page.partsJson('p')}, document.getElementById('r')).map((e) => e.id)`), ['p1', 'p2']);
      assert.strictEqual(await page.evaluate(`window.__zq.selAll(${page.partsJson('p')}).length`), 3);
    });

    await t.test('normalizeSelector gives a selector for exactly that element', async () => {
      await page.setContent(`
        <button data-testid="go">Go</button>
        <button>Stop</button><button>Stop</button>
        <input placeholder="Name"><p>Some text</p>
        <div><span></span><span></span></div>
        <div id="host"></div>
        <script>document.getElementById('host').attachShadow({ mode: 'open' }).innerHTML = '<i></i><i></i>';</script>`);
      const cases = ['button >> nth=0', 'button >> nth=2', 'input', 'p', 'div >> span >> nth=1', '#host >> i >> nth=1'];
      for (const selector of cases) {
        const normalized = await page.normalize(selector);
        const same = await page.evaluate(
          `window.__zq.selOne(${page.partsJson(selector)}, true) === window.__zq.selOne(${page.partsJson(normalized)}, true)`);
        assert.strictEqual(same, true, `${selector} -> ${normalized}`);
      }
      assert.strictEqual(await page.normalize('button >> nth=0'), 'internal:testid=[data-testid="go"s]');
      await assert.rejects(page.normalize('button'), /strict mode violation: 3/);
      await assert.rejects(page.normalize('table'), /normalize: no element found/);
    });

    await t.test('highlight overlay', async () => {
      await page.setContent('<div id="a">A</div><div id="b">B</div>');
      await page.evaluate(`window.__zq.addHighlight(${page.partsJson('div')}, 'outline: 2px solid red')`);
      await page.evaluate(`window.__zq.addHighlight(${page.partsJson('#a')}, undefined)`);
      await page.evaluate('new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))');
      assert.strictEqual(await page.evaluate("document.querySelectorAll('x-zq-highlight').length"), 1);
      // The overlay is never a match.
      assert.deepStrictEqual(await page.query('div'), ['div#a', 'div#b']);
      assert.strictEqual(await page.selCount('*'), await page.evaluate("document.querySelectorAll('*').length - 1"));
      await page.evaluate('window.__zq.hideHighlight()');
      await page.evaluate('window.__zq.hideHighlight()');
      assert.strictEqual(await page.evaluate("document.querySelectorAll('x-zq-highlight').length"), 0);
    });

    await t.test('generated selectors resolve to their element and render in the locator form', async () => {
      await page.setContent(`
        <button data-qa="save-btn">Save</button><button data-testid="go">Go</button>
        <h2>Title text</h2><div>Some plain text</div>
        <input id="1 odd>>id'&quot;"><div id="a:b.c"><span></span></div>
        <input type="checkbox" aria-label="It's \\ &quot;odd&quot;">
        <div id="dup"><i></i></div><div id="dup"><i></i></div>
        <div id="host"></div>
        <script>
          const root = document.getElementById('host').attachShadow({ mode: 'open' });
          root.innerHTML = '<b>in shadow</b><em></em><em></em>';
        </script>`);
      // [element expression, options, the selector when it matters]
      const cases = [
        ["document.querySelector('[data-qa]')", { testIdAttributeName: 'data-qa' }, 'internal:testid=[data-qa="save-btn"s]'],
        ["document.querySelector('[data-qa]')", undefined, 'internal:role=button[name="Save"i]'],
        ["document.querySelector('[data-testid]')", {}, 'internal:testid=[data-testid="go"s]'],
        ["document.querySelector('[data-testid]')", { testIdAttributeName: 'data-qa' }, 'internal:role=button[name="Go"i]'],
        ["document.querySelector('h2')", undefined, 'internal:role=heading[name="Title text"i]'],
        ["document.querySelectorAll('div')[0]", undefined, 'internal:text="Some plain text"i'],
        ["document.querySelector('input')", undefined],
        ["document.querySelector('span')", undefined],
        ["document.querySelector('[type=checkbox]')", undefined],
        ["document.querySelectorAll('i')[1]", undefined, '#dup > i >> nth=1'],
        ["document.getElementById('host').shadowRoot.querySelector('b')", undefined, 'internal:text="in shadow"i'],
        ["document.getElementById('host').shadowRoot.querySelectorAll('em')[1]", undefined],
      ];
      for (const [element, options, expected] of cases) {
        const { selector } = await page.evaluate(
          `window.__zq._injected.generateSelector(${element}, ${options === undefined ? 'undefined' : JSON.stringify(options)})`);
        if (expected) assert.strictEqual(selector, expected, element);
        assert.strictEqual(await page.evaluate(
          `window.__zq.selOne(${page.partsJson(selector)}, true) === ${element}`), true, `${element}: ${selector}`);
        const locator = await page.evaluate(`window.__zq._injected.utils.asLocator('javascript', ${JSON.stringify(selector)})`);
        assert.strictEqual(isPlainLocatorChain(locator), true, `${element}: ${selector} -> ${locator}`);
      }
    });

    await t.test('locator texts keep to the builder calls and literals', async () => {
      const cases = [
        ['internal:role=checkbox[checked=mixed]', "getByRole('checkbox', { checked: 'mixed' })"],
        ['internal:role=heading[level=2][include-hidden]', "getByRole('heading', { level: 2, includeHidden: true })"],
        ['internal:text="a\\nb\\u2028"i', "getByText('a\\nb\\u2028')"],
        ['internal:text=/a\\/b/i', 'getByText(/a\\/b/i)'],
        ['internal:text=/(/', "locator('internal:text=/(/')"],
        ['div >> visible=true', "locator('div').filter({ visible: true })"],
        ['div >> internal:has-text="x"i', "locator('div').filter({ hasText: 'x' })"],
        ['div >> has-not-text=x y', "locator('div').filter({ hasNotText: 'x y' })"],
        ['div >> internal:has-text="x"s', "locator('div').locator('has-text=\"x\"s')"],
        ['div >> has=span', "locator('div').locator('has=span')"],
        ['div >> nth=x', "locator('div').locator('nth=x')"],
        ["xpath=//a[@id='q']", "locator('xpath=//a[@id=\\'q\\']')"],
        ['internal:control=enter-frame', "locator('internal:control=enter-frame')"],
      ];
      for (const [selector, expected] of cases) {
        const locator = await page.evaluate(`window.__zq._injected.utils.asLocator('javascript', ${JSON.stringify(selector)})`);
        assert.strictEqual(locator, expected, selector);
        assert.strictEqual(isPlainLocatorChain(locator), true, `${selector} -> ${locator}`);
      }
      // The check refuses what is not in the form.
      for (const text of ["page.locator('a')", "locator('a').click()", "locator(`a`)", "locator('a', { has: locator('b') })",
        "locator('a'); process.exit(1)"]) {
        assert.strictEqual(isPlainLocatorChain(text), false, text);
      }
    });

    await t.test('generated selectors as locator texts', async () => {
      const cases = [
        ['internal:role=button[name="Save"i]', "getByRole('button', { name: 'Save' })"],
        ["internal:role=checkbox[name=\"It's\"s][checked=true]", "getByRole('checkbox', { name: 'It\\'s', exact: true, checked: true })"],
        ['internal:testid=[data-testid="go"s]', "getByTestId('go')"],
        ['internal:text="Hi"s >> nth=1', "getByText('Hi', { exact: true }).nth(1)"],
        ['#main >> internal:attr=[placeholder="Name"i]', "locator('#main').getByPlaceholder('Name')"],
        ['internal:label=/e-?mail/i', 'getByLabel(/e-?mail/i)'],
        ['div >> nth=0 >> span >> nth=-1', "locator('div').first().locator('span').last()"],
        ['text=foo', "locator('text=foo')"],
      ];
      for (const [selector, expected] of cases) {
        assert.strictEqual(await page.evaluate(`window.__zq._injected.utils.asLocator('javascript', ${JSON.stringify(selector)})`), expected, selector);
      }
      await page.setContent('<button>Save</button><button>Load</button>');
      assert.deepStrictEqual(await page.evaluate("window.__zq._injected.generateSelector(document.querySelectorAll('button')[1], { testIdAttributeName: 'data-testid' })"),
        { selector: 'internal:role=button[name="Load"i]' });
    });
  });
}
