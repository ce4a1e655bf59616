'use strict';
// The browser's events are handled while the JavaScript thread is blocked: the steps of
// this thread's own calls run on it, but the library's handling of events never waits
// for it.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { testBrowsers } = require('./support/browsers');

const k = require(path.join(__dirname, '..', '..'));

// A page server on a worker thread that raises `flag` when the page asks for /done.
async function flagServer() {
  const flag = new Int32Array(new SharedArrayBuffer(4));
  const worker = new Worker(`
    const http = require('node:http');
    const { parentPort, workerData } = require('node:worker_threads');
    const server = http.createServer((req, res) => {
      if (req.url.startsWith('/done')) {
        Atomics.store(workerData, 0, 1);
        Atomics.notify(workerData, 0);
      }
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end('<p>page</p>');
    });
    server.listen(0, '127.0.0.1', () => parentPort.postMessage(server.address().port));
    parentPort.on('message', () => server.close(() => process.exit(0)));
  `, { eval: true, workerData: flag });
  const port = await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  return { flag, url: `http://127.0.0.1:${port}/`, stop: () => worker.postMessage('stop') };
}

for (const browser of testBrowsers()) {
  test(`${browser}: a dialog is answered while the JavaScript thread is blocked`, async () => {
    const server = await flagServer();
    const b = await k[browser]().launch();
    try {
      const page = await b.newPage();
      await page.goto(server.url);
      // The dialog opens once this thread is blocked. Nobody listens for dialogs, so the
      // library dismisses it; the page then tells the server, which this thread waits for
      // without running its loop.
      await page.evaluate(() => {
        window.answer = 'none';
        setTimeout(() => {
          window.answer = confirm('sure?');
          fetch('/done');
        }, 100);
      });
      // A call of this thread waits meanwhile, so its host watches the browser's pipe.
      const waiting = page.evaluate(() => new Promise((resolve) => setTimeout(() => resolve(7), 300)));
      const woke = Atomics.wait(server.flag, 0, 0, 30000);
      assert.strictEqual(woke, 'ok', 'the dialog waited for the blocked JavaScript thread');
      assert.strictEqual(await page.evaluate(() => window.answer), false);
      assert.strictEqual(await waiting, 7);
      // The thread's own calls go on as before.
      assert.strictEqual(await page.evaluate(() => 1 + 1), 2);
    } finally {
      await b.close();
      server.stop();
    }
  });
}
