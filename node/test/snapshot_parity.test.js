'use strict';
// One page, one answer: the page's text snapshot and role queries come out the
// same on every browser. Chromium's tree comes from the browser, Firefox's from
// the page-side accessibility script; both must give the roles, names, values
// and states of the same rules.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const k = require(path.join(__dirname, '..', '..'));

const FIXTURE = `<!DOCTYPE html><html><head><title>Parity</title></head><body>
<header><h1>Shop</h1></header>
<nav><a href="/x">Link</a></nav>
<main>
<h2 id="fh">Form</h2>
<ul><li>a</li><li>b<ul><li>nested</li></ul></li></ul>
<ol><li><a href="/one">One</a></li><li>Two <b>bold</b></li></ol>
<div role="list"><div role="listitem">r1</div></div>
<label for="n">Name</label><input id="n" value="kim">
<input value="unlabelled">
<input aria-label="Search" type="search" value="shoes">
<textarea aria-labelledby="fh">notes here</textarea>
<label>Pw <input type="password" value="secret"></label>
<label>Req <input required></label>
<input type="email" aria-label="Mail" value="a@b.c">
<input list="dl" aria-label="Combo" value="x"><datalist id="dl"><option>x</option></datalist>
<input type="checkbox" id="c" checked><label for="c">Agree</label>
<input type="radio" aria-label="R1" checked>
<button>Save <span>now</span></button>
<button aria-label="Close">X</button>
<span id="l1">Delete</span><span id="l2">all</span><button aria-labelledby="l1 l2">ignored</button>
<button aria-expanded="true">Menu</button>
<button disabled>Off</button>
<button aria-description="more words">Described</button>
<div hidden><button>Hidden one</button></div>
<button style="display:none">Gone</button>
<button aria-hidden="true">Secret</button>
<img alt="Cat" src="data:,">
<a>No address</a>
<section aria-label="Intro">x</section><aside>side</aside>
<form aria-label="F"><h3 aria-level="5">Deep</h3></form>
<table><tr><th>Col</th><th>Other</th></tr><tr><td>Cell</td><td>2</td></tr></table>
<dialog open aria-label="Confirm"><p>Sure?</p><button>OK</button></dialog>
<p>Some <a href="/y">inline link</a> text.</p>
<select aria-label="Size"><option>S</option><option selected>M</option></select>
<select multiple aria-label="Many"><option>p</option><option selected>q</option></select>
</main>
<footer>foot</footer>
</body></html>`;

// The tree as the rendering rules give it: landmarks, lists, list items,
// paragraphs, tables and rows take no name from their content; list items carry
// their nesting level; text fields, combo boxes and drop-downs show their value
// after a colon (a password as bullets), a description is no value; a checked
// box shows [checked]; links carry their address; hidden content and a link
// without an address leave no line.
const tree = (ORIGIN) => `- banner [ref=e1]
  - heading "Shop" [ref=e2] [level=1]
- navigation [ref=e3]
  - link "Link" [ref=e4] [url=${ORIGIN}/x]
- main [ref=e5]
  - heading "Form" [ref=e6] [level=2]
  - list [ref=e7]
    - listitem [ref=e8] [level=1]
    - listitem [ref=e9] [level=1]
      - list [ref=e10]
        - listitem [ref=e11] [level=2]
  - list [ref=e12]
    - listitem [ref=e13] [level=1]
      - link "One" [ref=e14] [url=${ORIGIN}/one]
    - listitem [ref=e15] [level=1]
  - list [ref=e16]
    - listitem [ref=e17] [level=1]
  - textbox "Name" [ref=e18]: kim
  - textbox [ref=e19]: unlabelled
  - searchbox "Search" [ref=e20]: shoes
  - textbox "Form" [ref=e21]: notes here
  - textbox "Pw" [ref=e22]: \u2022\u2022\u2022\u2022\u2022\u2022
  - textbox "Req" [ref=e23] [required]
  - textbox "Mail" [ref=e24]: a@b.c
  - combobox "Combo" [ref=e25]: x
  - checkbox "Agree" [ref=e26] [checked]
  - radio "R1" [ref=e27] [checked]
  - button "Save now" [ref=e28]
  - button "Close" [ref=e29]
  - button "Delete all" [ref=e30]
  - button "Menu" [ref=e31] [expanded=true]
  - button "Off" [ref=e32] [disabled]
  - button "Described" [ref=e33]
  - img "Cat" [ref=e34]
  - region "Intro" [ref=e35]
  - complementary [ref=e36]
  - form "F" [ref=e37]
    - heading "Deep" [ref=e38] [level=5]
  - table [ref=e39]
    - row [ref=e40]
      - columnheader "Col" [ref=e41]
      - columnheader "Other" [ref=e42]
    - row [ref=e43]
      - cell "Cell" [ref=e44]
      - cell "2" [ref=e45]
  - dialog "Confirm" [ref=e46]
    - paragraph [ref=e47]
    - button "OK" [ref=e48]
  - paragraph [ref=e49]
    - link "inline link" [ref=e50] [url=${ORIGIN}/y]
  - combobox "Size" [ref=e51] [expanded=false]: M
    - option "S" [ref=e52]
    - option "M" [ref=e53] [selected]
  - listbox "Many"
    - option "p" [ref=e54]
    - option "q" [ref=e55] [selected]
- contentinfo [ref=e56]
`;

// getByRole(role, {name, exact: true}) and how many elements it finds; a name
// of null asks by role alone.
const ROLE_COUNTS = [
  ['navigation', null, 1], ['navigation', 'Link', 0],
  ['list', null, 4], ['list', 'ab', 0],
  ['listitem', null, 6], ['listitem', 'a', 0],
  ['link', 'Link', 1], ['link', 'inline link', 1], ['link', 'No address', 0],
  ['textbox', 'Name', 1], ['textbox', 'Form', 1], ['textbox', null, 5], ['searchbox', 'Search', 1],
  ['combobox', 'Size', 1], ['combobox', 'Combo', 1], ['listbox', 'Many', 1],
  ['checkbox', 'Agree', 1], ['radio', 'R1', 1],
  ['button', 'Save now', 1], ['button', 'Close', 1], ['button', 'X', 0], ['button', 'Delete all', 1],
  ['button', 'Hidden one', 0], ['button', 'Gone', 0], ['button', 'Secret', 0], ['button', null, 7],
  ['heading', 'Form', 1], ['heading', 'Deep', 1], ['img', 'Cat', 1],
  ['table', null, 1], ['row', null, 2], ['cell', 'Cell', 1], ['columnheader', 'Col', 1],
  ['dialog', 'Confirm', 1], ['paragraph', null, 2], ['region', 'Intro', 1], ['complementary', null, 1],
  ['form', 'F', 1], ['banner', null, 1], ['contentinfo', null, 1], ['main', null, 1],
];

for (const browser of testBrowsers()) {
  test(`${browser}: one page gives the snapshot and role matches of every browser`, async (t) => {
    const server = await startServer({ routes: { '/parity': { body: FIXTURE } } });
    const b = await k[browser]().launch();
    t.after(async () => {
      await b.close();
      await server.close();
    });
    const page = await b.newContext().newPage();
    // Tall enough that the whole fixture fits: the scroll line is the viewport's.
    await page.setViewportSize({ width: 1280, height: 1200 });
    await page.goto(server.url('/parity'));

    await t.test('the whole text snapshot', async () => {
      const expected = `### Page\n- URL: ${server.url('/parity')}\n- Title: Parity\n`
        + '- Scroll: 0/1200px (viewport: 1200px)\n\n### Snapshot\n' + tree(server.url('').replace(/\/$/, ''));
      assert.strictEqual(await page.ariaSnapshot(), expected);
    });

    await t.test('role queries by name', async () => {
      const counts = [];
      for (const [role, name] of ROLE_COUNTS) {
        const locator = name === null ? page.getByRole(role) : page.getByRole(role, { name, exact: true });
        counts.push([role, name, await locator.count()]);
      }
      assert.deepStrictEqual(counts, ROLE_COUNTS);
    });
  });
}
