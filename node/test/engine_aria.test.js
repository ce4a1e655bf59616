'use strict';
// Roles, accessible names and ARIA states as the role engine sees them.

const test = require('node:test');
const assert = require('node:assert');
const { engineBrowsers, openEnginePage } = require('./support/engine_page');

const quote = (text) => `"${text.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;

for (const browser of engineBrowsers()) {
  test(`role engine in ${browser}`, async (t) => {
    const page = await openEnginePage(browser);
    t.after(() => page.close());

    await t.test('roles and accessible names', async () => {
      await page.setContent(`
        <button id="b1">Save</button>
        <button id="b2" aria-label="Close dialog">X</button>
        <div id="b3" role="button">Custom <span aria-hidden="true">*</span> button</div>
        <input id="b4" type="submit">
        <input id="b5" type="button" value="Go">
        <button id="b6" aria-labelledby="lbl1 lbl2">ignored</button><span id="lbl1">Delete</span><span id="lbl2" hidden>forever</span>
        <button id="b7"><img alt="Print" src="data:,"> now</button>
        <button id="b8" title="Settings"></button>
        <a id="l1" href="/x">Home <img alt="icon" src="data:,"></a>
        <a id="l2">No href</a>
        <h1 id="h1">Title</h1>
        <nav id="n1" aria-label="Main"></nav>
        <img id="i1" alt="" src="data:,"><img id="i2" alt="A cat" src="data:,">
        <span id="sp" role="presentation">Plain</span>
        <div id="ovr" role="link" tabindex="0">Acts as link</div>
        <div id="multi" role="bogus switch">Toggle</div>
        <label for="in1">First name</label><input id="in1">
        <label>Age <input id="in2" type="number"></label>
        <input id="in3" placeholder="Search here">
        <textarea id="in4" title="Comments"></textarea>
        <label for="in5">Volume</label><input id="in5" type="range" min="0" max="10" value="3">
        <select id="sel"><option>One</option></select>
        <label><input id="in6" type="checkbox"> Pick <select><option selected>Red</option></select> colour</label>
        <ul><li id="li1">Item</li></ul>
        <table><tr><th id="th1">Col</th></tr><tr><td id="td1">Cell</td></tr></table>
        <section id="sec1" aria-label="Intro">x</section><section id="sec2">y</section>
        <header id="hdr">Top</header><article><header id="ahdr">In article</header></article>`);
      const table = [
        ['b1', 'button', 'Save'],
        ['b2', 'button', 'Close dialog'],
        ['b3', 'button', 'Custom button'],
        ['b4', 'button', 'Submit'],
        ['b5', 'button', 'Go'],
        ['b6', 'button', 'Delete forever'],
        ['b7', 'button', 'Print now'],
        ['b8', 'button', 'Settings'],
        ['l1', 'link', 'Home icon'],
        ['h1', 'heading', 'Title'],
        ['n1', 'navigation', 'Main'],
        ['i2', 'img', 'A cat'],
        ['ovr', 'link', 'Acts as link'],
        ['multi', 'switch', 'Toggle'],
        ['in1', 'textbox', 'First name'],
        ['in2', 'spinbutton', 'Age'],
        ['in3', 'textbox', 'Search here'],
        ['in4', 'textbox', 'Comments'],
        ['in5', 'slider', 'Volume'],
        ['sel', 'combobox', ''],
        ['in6', 'checkbox', 'Pick Red colour'],
        ['li1', 'listitem', ''],
        ['th1', 'columnheader', 'Col'],
        ['td1', 'cell', 'Cell'],
        ['sec1', 'region', 'Intro'],
        ['hdr', 'banner', ''],
      ];
      for (const [id, role, name] of table) {
        const matches = await page.query(`internal:role=${role}[name=${quote(name)}s]`);
        assert.ok(matches.some((m) => m.endsWith(`#${id}`)), `${id}: ${role} "${name}" not among ${matches.join(', ')}`);
      }
      // Elements without those roles.
      for (const [selector, excluded] of [
        ['internal:role=link', ['a#l2']],
        ['internal:role=img', ['img#i1']],
        ['internal:role=region', ['section#sec2']],
        ['internal:role=banner', ['header#ahdr']],
      ]) {
        const matches = await page.query(selector);
        for (const e of excluded) assert.ok(!matches.includes(e), `${selector} matched ${e}`);
      }
      assert.deepStrictEqual(await page.query('role=presentation'), ['img#i1', 'span#sp']);
    });

    await t.test('name matching: substring, exact, regex', async () => {
      await page.setContent('<button id="a">Submit  Order</button><button id="b">Submit</button><button id="c">Cancel</button>');
      const cases = [
        ['internal:role=button[name="submit"i]', ['button#a', 'button#b']],
        ['internal:role=button[name="Submit"s]', ['button#b']],
        ['internal:role=button[name="submit order"s]', []],
        ['internal:role=button[name="Submit Order"s]', ['button#a']],
        ['internal:role=button[name=/^c/i]', ['button#c']],
        ['internal:role=button[name=/t O|x]/]', ['button#a']],
        ['role=button[name="Cancel"]', ['button#c']],
        ['role=BUTTON[name=cancel]', ['button#c']],
      ];
      for (const [selector, expected] of cases) assert.deepStrictEqual(await page.query(selector), expected, selector);
    });

    await t.test('headings and levels', async () => {
      await page.setContent(`
        <h1 id="h1">One</h1><h3 id="h3">Three</h3><h2 id="h2" aria-level="4">Four</h2>
        <div id="d5" role="heading" aria-level="5">Five</div><div id="dd" role="heading">Default</div>`);
      const cases = [
        ['internal:role=heading', ['h1#h1', 'h3#h3', 'h2#h2', 'div#d5', 'div#dd']],
        ['internal:role=heading[level=1]', ['h1#h1']],
        ['internal:role=heading[level=3]', ['h3#h3']],
        ['internal:role=heading[level=4]', ['h2#h2']],
        ['internal:role=heading[level=5]', ['div#d5']],
        ['internal:role=heading[level=2]', ['div#dd']],
        ['internal:role=heading[name="Three"i][level=3]', ['h3#h3']],
      ];
      for (const [selector, expected] of cases) assert.deepStrictEqual(await page.query(selector), expected, selector);
    });

    await t.test('checked, pressed, expanded and selected', async () => {
      await page.setContent(`
        <input id="c1" type="checkbox" checked aria-label="c1">
        <input id="c2" type="checkbox" aria-label="c2">
        <div id="c3" role="checkbox" aria-checked="mixed">c3</div>
        <div id="c4" role="checkbox" aria-checked="true">c4</div>
        <input id="c5" type="checkbox" aria-label="c5">
        <input id="r1" type="radio" name="g" checked aria-label="r1"><input id="r2" type="radio" name="g" aria-label="r2">
        <div id="s1" role="switch" aria-checked="true">s1</div>
        <button id="p1" aria-pressed="true">p1</button><button id="p2" aria-pressed="false">p2</button>
        <button id="p3" aria-pressed="mixed">p3</button><button id="p4">p4</button>
        <button id="e1" aria-expanded="true">e1</button><button id="e2" aria-expanded="false">e2</button>
        <details open><summary id="e3">e3</summary>body</details>
        <select id="sel" size="3"><option id="o1">o1</option><option id="o2" selected>o2</option></select>
        <div role="tablist"><div id="t1" role="tab" aria-selected="true">t1</div><div id="t2" role="tab">t2</div></div>
        <script>document.getElementById('c5').indeterminate = true;</script>`);
      const cases = [
        ['internal:role=checkbox[checked=true]', ['input#c1', 'div#c4']],
        ['internal:role=checkbox[checked=false]', ['input#c2']],
        ['internal:role=checkbox[checked="mixed"]', ['div#c3', 'input#c5']],
        ['internal:role=checkbox[checked]', ['input#c1', 'div#c4']],
        ['internal:role=radio[checked=true]', ['input#r1']],
        ['internal:role=switch[checked=true]', ['div#s1']],
        ['internal:role=button[pressed=true]', ['button#p1']],
        ['internal:role=button[pressed=false]', ['button#p2', 'button#p4', 'button#e1', 'button#e2']],
        ['internal:role=button[pressed="mixed"]', ['button#p3']],
        ['internal:role=button[expanded=true]', ['button#e1']],
        ['internal:role=button[expanded=false]', ['button#e2']],
        ['internal:role=option[selected=true]', ['option#o2']],
        ['internal:role=option[selected=false]', ['option#o1']],
        ['internal:role=tab[selected=true]', ['div#t1']],
        ['internal:role=tab[selected=false]', ['div#t2']],
      ];
      for (const [selector, expected] of cases) assert.deepStrictEqual(await page.query(selector), expected, selector);
      await assert.rejects(page.selCount('internal:role=checkbox[checked=maybe]'), /must be true or false or "mixed"/);
      await assert.rejects(page.selCount('internal:role=heading[level=x]'), /"level" in a role selector must be an integer/);
    });

    await t.test('disabled: attribute, fieldsets, aria-disabled', async () => {
      await page.setContent(`
        <fieldset disabled><legend><button id="d2">In legend</button></legend><button id="d1">In fieldset</button>
          <input id="i1" aria-label="i1"></fieldset>
        <div aria-disabled="true"><button id="d3">Under aria-disabled</button></div>
        <button id="d4" disabled>Disabled</button>
        <button id="e1">Enabled</button>`);
      const cases = [
        ['internal:role=button[disabled=true]', ['button#d1', 'button#d3', 'button#d4']],
        ['internal:role=button[disabled=false]', ['button#d2', 'button#e1']],
        ['internal:role=textbox[disabled=true]', ['input#i1']],
      ];
      for (const [selector, expected] of cases) assert.deepStrictEqual(await page.query(selector), expected, selector);
    });

    await t.test('hidden elements need include-hidden', async () => {
      await page.setContent(`
        <button id="v">Visible</button>
        <div style="display:none"><button id="x1">Display none</button></div>
        <button id="x2" style="visibility:hidden">Visibility hidden</button>
        <div aria-hidden="true"><button id="x3">Aria hidden</button></div>
        <button id="x4" hidden>Hidden attribute</button>
        <button id="o" style="opacity:0">Transparent</button>`);
      assert.deepStrictEqual(await page.query('internal:role=button'), ['button#v', 'button#o']);
      assert.deepStrictEqual(await page.query('internal:role=button[include-hidden=true]'),
        ['button#v', 'button#x1', 'button#x2', 'button#x3', 'button#x4', 'button#o']);
      assert.deepStrictEqual(await page.query('internal:role=button[include-hidden=false]'), ['button#v', 'button#o']);
      assert.deepStrictEqual(await page.query('internal:role=button[name="Display none"s][include-hidden=true]'), ['button#x1']);
    });
  });
}
