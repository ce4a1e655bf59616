'use strict';
// Pointer actions, boxes and owner frames inside frames from another site, whose documents
// cannot read the element that shows them: alone, below a frame of the page's
// own site, and below another frame from another site.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const ROOT = path.join(__dirname, '..', '..');
const k = require(ROOT);

// Each frame: its place, its border and its padding; the content of a top frame
// starts at left/top + border + padding.
const TOP_FRAME = 'position: absolute; border: 6px solid #000; padding: 4px; width: 340px; height: 250px';
const MIDDLE_FRAME = 'position: absolute; left: 20px; top: 10px; border: 3px solid #000; padding: 2px; width: 300px; height: 200px';

// The button counts trusted presses, double clicks and pointer entries.
const INNER = `<style>body { margin: 0 }</style>
  <button id="b" style="position: absolute; left: 23px; top: 17px; width: 90px; height: 40px">b</button>
  <script>const b = document.getElementById('b');
    for (const type of ['click', 'dblclick', 'mouseover']) {
      b.addEventListener(type, (e) => { if (e.isTrusted) b.dataset.seen = (b.dataset.seen || '') + ' ' + type; });
    }</script>`;

for (const browser of testBrowsers()) {
  test(`${browser}: pointer actions inside frames from another site`, async (t) => {
    const server = await startServer({ routes: { '/inner': { body: INNER } } });
    const own = (p) => `http://127.0.0.1:${server.port}${p}`;
    const other = (p) => `http://localhost:${server.port}${p}`;
    server.route('/middle-own', { body: `<style>body { margin: 0 }</style><iframe style="${MIDDLE_FRAME}" src="${other('/inner')}"></iframe>` });
    server.route('/middle-other', { body: `<style>body { margin: 0 }</style><iframe style="${MIDDLE_FRAME}" src="${own('/inner')}"></iframe>` });
    server.route('/top', {
      body: `<style>body { margin: 0 }</style>
        <iframe id="other" style="${TOP_FRAME}; left: 40px; top: 30px" src="${other('/inner')}"></iframe>
        <iframe id="own-other" style="${TOP_FRAME}; left: 400px; top: 30px" src="${own('/middle-own')}"></iframe>
        <iframe id="other-other" style="${TOP_FRAME}; left: 800px; top: 30px" src="${other('/middle-other')}"></iframe>
        <iframe id="own" style="${TOP_FRAME}; left: 40px; top: 320px" src="${own('/inner')}"></iframe>`,
    });
    const b = await k[browser]().launch();
    t.after(async () => {
      await b.close();
      await server.close();
    });
    const page = await b.newPage();
    await page.setViewportSize({ width: 1280, height: 720 });
    await page.goto(own('/top'));

    // [frame, the frame locator]
    const frames = [
      ['another site', page.frameLocator('#other')],
      ['another site below the own site', page.frameLocator('#own-other').frameLocator('iframe')],
      ['another site below another site', page.frameLocator('#other-other').frameLocator('iframe')],
      ['the own site', page.frameLocator('#own')],
    ];
    // [action, the event it must deliver to the button]
    const actions = [
      ['click', (button) => button.click(), 'click'],
      ['dblclick', (button) => button.dblclick(), 'dblclick'],
      ['hover', (button) => button.hover(), 'mouseover'],
      ['element handle click', async (button) => (await button.elementHandle()).click(), 'click'],
    ];
    for (const [name, frame] of frames) {
      const button = frame.locator('#b');
      await button.waitFor();
      for (const [action, act, event] of actions) {
        await page.mouse.move(0, 0);
        await button.evaluate((el) => { el.dataset.seen = ''; });
        await act(button);
        await frame.locator(`#b[data-seen~="${event}"]`).waitFor({ timeout: 5000 });
      }
      // Boxes are in the viewport of the element's own frame.
      const expected = await button.evaluate((el) => {
        const r = el.getBoundingClientRect();
        return { x: r.x, y: r.y, width: r.width, height: r.height };
      });
      assert.deepStrictEqual([expected.width, expected.height], [90, 40], `${name}: button size`);
      assert.deepStrictEqual(await button.boundingBox(), expected, `${name}: locator box`);
      const handle = await button.elementHandle();
      assert.deepStrictEqual(await handle.boundingBox(), expected, `${name}: element handle box`);
      assert.strictEqual(new URL((await handle.ownerFrame()).url()).pathname, '/inner', `${name}: owner frame`);
    }
  });
}
