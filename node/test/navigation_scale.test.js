'use strict';
// Navigation at scale: pages with many frames, and one page navigated many
// times. Every navigation resolves with its document's response.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const k = require(path.join(__dirname, '..', '..'));

// Generous: the navigations below take at most three seconds on an idle machine
// (the browser loading a hundred frames), over fifteen on two loaded cores. A
// navigation must resolve well before this time-out, not run into it.
const TIMEOUT = 120000;

for (const browser of testBrowsers()) {
  test(`${browser}: navigations resolve with their response at any scale`, async (t) => {
    const server = await startServer({
      hook: (request) => {
        // /frames?n=N: a page of N tiny same-origin frames, each its own document request.
        if (request.path === '/frames') {
          const n = Number(new URL(request.url, 'http://x').searchParams.get('n'));
          const frames = Array.from({ length: n }, (_, i) => `<iframe src="/f?${i}" width="8" height="8"></iframe>`);
          return { body: `<title>frames ${n}</title>${frames.join('')}` };
        }
        if (request.path === '/f') return { body: `<p>${request.url}</p>` };
        return undefined;
      },
    });
    const b = await k[browser]().launch();
    t.after(async () => {
      await b.close();
      await server.close();
    });
    const context = b.newContext();

    await t.test('pages of 0 to 100 frames, goto and reload', async () => {
      for (const n of [0, 31, 32, 64, 100]) {
        const page = await context.newPage();
        const url = server.url(`/frames?n=${n}`);
        const steps = [
          ['goto', () => page.goto(url, { timeout: TIMEOUT })],
          ['reload', () => page.reload({ timeout: TIMEOUT })],
        ];
        for (const [name, step] of steps) {
          const started = Date.now();
          const response = await step();
          const took = Date.now() - started;
          assert.ok(response, `${n} frames, ${name}: a response, not null (after ${took} ms)`);
          assert.strictEqual(response.status(), 200, `${n} frames, ${name}`);
          assert.strictEqual(response.url(), url, `${n} frames, ${name}`);
          assert.ok(took < TIMEOUT / 2, `${n} frames, ${name}: took ${took} ms of its ${TIMEOUT} ms`);
          assert.strictEqual(page.frames().length, n + 1, `${n} frames, ${name}`);
        }
        await page.close();
      }
    });

    await t.test('one page of two frames navigated 200 times', async () => {
      const page = await context.newPage();
      for (let i = 0; i < 200; i += 1) {
        const url = server.url(`/frames?n=2&i=${i}`);
        const response = await page.goto(url, { timeout: TIMEOUT });
        assert.ok(response, `goto #${i}: a response, not null`);
        assert.strictEqual(response.status(), 200, `goto #${i}`);
        assert.strictEqual(response.url(), url, `goto #${i}`);
      }
      await page.close();
    });
  });
}
