'use strict';
// A page's WebSocket as JavaScript sees it: frames both ways, text and binary, two waits
// on one frame, close, and the time-out rules of waitForEvent, against a loopback echo
// server.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { FIREFOX_REFUSES, testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const k = require(path.join(__dirname, '..', '..'));

// Runs `act` every 50 ms until `wait` settles: a wait sees only what is published
// after it has subscribed, so the page keeps sending until it has.
async function untilSettled(wait, act) {
  let settled = false;
  const watched = wait.finally(() => { settled = true; });
  while (!settled) {
    await act();
    await Promise.race([watched.catch(() => {}), new Promise((r) => setTimeout(r, 50))]);
  }
  return watched;
}

for (const browser of testBrowsers()) {
  // Firefox reports no WebSocket traffic: the wait refuses at once, and the page's
  // own socket still works.
  if (browser === 'firefox') {
    test(`${browser}: a wait for a WebSocket is refused at once`, async (t) => {
      const server = await startServer({ routes: { '/': { body: '<p>ws</p>' } }, webSocket: true });
      const b = await k[browser]().launch();
      t.after(async () => { await b.close(); await server.close(); });
      const page = await b.newContext().newPage();
      await page.goto(server.url('/'));
      const start = Date.now();
      await assert.rejects(page.waitForEvent('websocket'), { message: FIREFOX_REFUSES.webSocket });
      await assert.rejects(page.waitForEvent('WebSocket', 60000), { message: FIREFOX_REFUSES.webSocket });
      assert.ok(Date.now() - start < 15000, 'refused without waiting out a time-out');
      assert.strictEqual(await page.evaluate(`new Promise((resolve) => {
        const ws = new WebSocket('ws://127.0.0.1:${server.port}/echo');
        ws.onmessage = (e) => resolve(e.data); ws.onopen = () => ws.send('hi'); })`), 'hi');
    });
    continue;
  }
  test(`${browser}: WebSocket frames, close and waits`, async (t) => {
    const server = await startServer({ routes: { '/': { body: '<p>ws</p>' } }, webSocket: true });
    const b = await k[browser]().launch();
    t.after(async () => { await b.close(); await server.close(); });
    const page = await b.newContext().newPage();
    await page.goto(server.url('/'));
    const wsUrl = `ws://127.0.0.1:${server.port}/echo`;

    const opened = page.waitForEvent('websocket');
    await page.evaluate(`new Promise((resolve) => { window.ws = new WebSocket(${JSON.stringify(wsUrl)});
      window.ws.binaryType = 'arraybuffer'; window.ws.onopen = () => resolve(true); })`);
    const ws = await opened;
    assert.ok(ws instanceof k.WebSocket);
    assert.strictEqual(ws.url(), wsUrl);
    assert.strictEqual(ws.isClosed(), false);

    await t.test('text frames both ways, names in any case, two waits on one frame', async () => {
      const sent = ws.waitForEvent('FrameSent');
      const first = ws.waitForEvent('framereceived');
      const second = ws.waitForEvent('frameReceived');
      const send = () => page.evaluate('window.ws.send("hi")');
      assert.deepStrictEqual(await untilSettled(Promise.all([sent, first, second]), send), [
        { event: 'framesent', payload: 'hi' },
        { event: 'framereceived', payload: 'hi' },
        { event: 'framereceived', payload: 'hi' },
      ]);
    });

    await t.test('binary frames carry base64', async () => {
      const got = await untilSettled(ws.waitForEvent('framereceived'),
        () => page.evaluate('window.ws.send(new Uint8Array([0, 1]))'));
      assert.deepStrictEqual(got, { event: 'framereceived', payload: 'AAE=' });
      assert.deepStrictEqual(Object.keys(got), ['event', 'payload']);
    });

    await t.test('time-outs: 0 and negative fail at once, fractions truncate, an unknown name never matches', async () => {
      for (const [name, timeout, ms] of [['framesent', 0, 0], ['framesent', -5, 0], ['nothing', 1500.9, 1500]]) {
        const started = Date.now();
        await assert.rejects(ws.waitForEvent(name, timeout),
          { message: `Timeout ${ms}ms exceeded while waiting for WebSocket event ${name}` });
        if (ms === 0) assert.ok(Date.now() - started < 1500, `${timeout} waited`);
      }
      assert.throws(() => ws.waitForEvent(5), /string/);
      assert.throws(() => ws.waitForEvent('close', 'x'), /number/);
    });

    await t.test('close is seen and marks the socket closed', async () => {
      const closed = ws.waitForEvent('Close');
      // A later wait that has seen a frame tells that the earlier one has subscribed too.
      await untilSettled(ws.waitForEvent('framesent'), () => page.evaluate('window.ws.send("x")'));
      await page.evaluate('window.ws.send("close")');
      assert.deepStrictEqual(await closed, { event: 'close' });
      assert.deepStrictEqual(Object.keys(await closed), ['event']);
      assert.strictEqual(ws.isClosed(), true);
    });
  });
}
