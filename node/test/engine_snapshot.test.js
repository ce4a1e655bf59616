'use strict';
// The aria snapshot and the accessibility tree script, in Chromium.

const test = require('node:test');
const assert = require('node:assert');
const { engineBrowsers, openEnginePage, accessibilitySource } = require('./support/engine_page');

const IFRAME_LINE = /^(\s*)- iframe (?:\[active\] )?\[ref=([^\]]*)\]/;

for (const browser of engineBrowsers()) {
  test(`accessibility views in ${browser}`, async (t) => {
    const page = await openEnginePage(browser);
    t.after(() => page.close());
    const snapshot = async (css, options) => JSON.parse(await page.evaluate(
      `JSON.stringify(window.__zq.incrementalAriaSnapshot(document.querySelector(${JSON.stringify(css)}), ${JSON.stringify(options)}))`));

    await t.test('aria snapshot of a form page', async () => {
      const child = page.server.route('<button>Inside</button>');
      await page.setContent(`
        <h1>Sign up</h1>
        <form aria-label="Sign up form">
          <label for="name">Name</label><input id="name" value="Ann">
          <label><input type="checkbox" checked> Subscribe</label>
          <select aria-label="Plan"><option>Free</option><option selected>Pro</option></select>
          <button type="submit">Create</button>
          <button disabled>Cancel</button>
          <iframe id="f1" src="${child}"></iframe>
        </form>
        <ul><li>One</li><li>Two <b>more</b></li></ul>
        <p style="display:none">hidden text</p>
        <iframe id="f2" src="${child}"></iframe>`);
      const reply = await snapshot('body', { mode: 'default' });
      const [f1, f2] = reply.iframeRefs;
      assert.strictEqual(reply.full, [
        '- heading "Sign up" [level=1]',
        '- form "Sign up form":',
        '  - text: Name',
        '  - textbox "Name": Ann',
        '  - checkbox "Subscribe" [checked]',
        '  - text: Subscribe',
        '  - combobox "Plan": Pro',
        '  - button "Create"',
        '  - button "Cancel" [disabled]',
        `  - iframe [ref=${f1}]`,
        '- list:',
        '  - listitem: One',
        '  - listitem: Two more',
        `- iframe [ref=${f2}]`,
      ].join('\n'));
      assert.deepStrictEqual(reply.iframeDepths, { [f1]: 1, [f2]: 0 });
      const iframeLines = reply.full.split('\n').filter((l) => IFRAME_LINE.test(l)).map((l) => IFRAME_LINE.exec(l)[2]);
      assert.deepStrictEqual(iframeLines, [f1, f2]);
      // The same page gives the same text again.
      assert.deepStrictEqual(await snapshot('body', { mode: 'default' }), reply);

      // "ai" mode puts a reference on every line; a prefix goes in front of each.
      const ai = await snapshot('form', { mode: 'ai', refPrefix: 'f7' });
      const lines = ai.full.split('\n');
      assert.match(lines[0], /^- form "Sign up form" \[ref=f7e\d+\]:$/);
      for (const line of lines.filter((l) => !l.includes('- text:'))) assert.match(line, /\[ref=f7e\d+\]/, line);
      assert.deepStrictEqual(ai.iframeRefs, [`f7${f1}`]);
      assert.ok(IFRAME_LINE.test(lines.find((l) => l.includes('iframe'))));

      // A depth limit keeps the first levels only.
      const shallow = await snapshot('body', { mode: 'default', depth: 1 });
      assert.strictEqual(shallow.full, ['- heading "Sign up" [level=1]', '- form "Sign up form"', '- list', `- iframe [ref=${f2}]`].join('\n'));
      assert.deepStrictEqual(shallow.iframeDepths, { [f2]: 0 });
      assert.deepStrictEqual(shallow.iframeRefs, [f1, f2]);

      // Marking by reference finds the right iframe.
      assert.strictEqual(await page.evaluate(`window.__zq.markIframeByAriaRef(${JSON.stringify(f2)}, "data-zq-aria-ref")`), true);
      assert.strictEqual(await page.evaluate(`document.querySelector('[data-zq-aria-ref]').id + '=' + document.querySelector('[data-zq-aria-ref]').getAttribute('data-zq-aria-ref')`), `f2=${f2}`);
      assert.strictEqual(await page.evaluate('window.__zq.markIframeByAriaRef("e999999", "data-zq-aria-ref")'), false);
      await assert.rejects(page.evaluate('window.__zq.incrementalAriaSnapshot(document, {})'), /Element nodes/);
    });

    await t.test('accessibility tree script', async () => {
      await page.setContent(`
        <nav aria-label="Main"><a href="/x">Home</a></nav>
        <div><h3>Title</h3></div>
        <div role="presentation"><button aria-expanded="false">Go</button></div>
        <input type="checkbox" checked aria-label="Agree" required>
        <div style="display:none"><button>Hidden</button></div>
        <pre>code</pre>`);
      const source = accessibilitySource();
      await page.evaluate(source);
      await page.evaluate(source);
      assert.strictEqual(await page.evaluate('window.__zq.__axSupport'), true);
      const tree = JSON.parse(await page.evaluate('JSON.stringify(window.__zq.accessibilityTree(-1))'));
      const brief = tree.map((n) => [n.nodeId, n.parentId, n.role, n.name]);
      assert.deepStrictEqual(brief, [
        ['0', null, 'RootWebArea', brief[0][3]],
        // body (1) and the plain div (4) are numbered but yield no node; the
        // hidden subtree is not visited.
        ['2', '0', 'navigation', 'Main'],
        ['3', '2', 'link', 'Home'],
        ['5', '0', 'heading', 'Title'],
        ['7', '0', 'button', 'Go'],
        ['8', '0', 'checkbox', 'Agree'],
        // A generic element takes no name from its content.
        ['9', '0', 'generic', ''],
      ]);
      const byRole = Object.fromEntries(tree.map((n) => [n.role, n]));
      assert.strictEqual(byRole.heading.level, 3);
      assert.strictEqual(byRole.checkbox.checked, 'true');
      assert.strictEqual(byRole.checkbox.required, true);
      assert.strictEqual(byRole.button.expanded, 'false');
      assert.strictEqual(byRole.button.checked, '');
      assert.ok(byRole.link.url.endsWith('/x'));
      for (const node of tree) {
        assert.strictEqual(node.backendId, Number(node.nodeId));
        assert.strictEqual(node.ignored, false);
        assert.strictEqual(await page.evaluate(`document.querySelector('[data-zqref="${node.nodeId}"]') !== null`), true);
      }
      assert.deepStrictEqual(JSON.parse(await page.evaluate('JSON.stringify(window.__zq.accessibilityTree(-1))')), tree);
      const top = JSON.parse(await page.evaluate('JSON.stringify(window.__zq.accessibilityTree(0))'));
      assert.deepStrictEqual(top.map((n) => [n.nodeId, n.role]), [['0', 'RootWebArea']]);
      assert.strictEqual(await page.evaluate('document.querySelectorAll("[data-zqref]").length'), 1);
    });

    await t.test('registered as an init script, the accessibility script extends the engine in new documents', async () => {
      await page.addInitScript(accessibilitySource());
      await page.setContent('<h2>Fresh</h2>');
      assert.strictEqual(await page.evaluate('window.__zq.__axSupport'), true);
      const tree = JSON.parse(await page.evaluate('JSON.stringify(window.__zq.accessibilityTree(-1))'));
      assert.deepStrictEqual(tree.filter((n) => n.role === 'heading').map((n) => [n.name, n.level]), [['Fresh', 2]]);
    });
  });
}
