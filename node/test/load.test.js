'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const root = path.join(__dirname, '..', '..');

test('the add-on loads in the main thread', () => {
  const k = require(root);
  assert.strictEqual(typeof k, 'object');
});

test('the add-on loads in a worker thread and the worker exits', async () => {
  const w = new Worker(`require(${JSON.stringify(root)}); require('node:worker_threads').parentPort.postMessage('ok');`, { eval: true });
  // Both listeners go on at once: a worker that ends right after posting can
  // have its message and its exit delivered in the same turn.
  const exited = new Promise((resolve) => w.once('exit', resolve));
  const msg = await new Promise((resolve, reject) => {
    w.once('message', resolve);
    w.once('error', reject);
  });
  assert.strictEqual(msg, 'ok');
  assert.strictEqual(await exited, 0);
});
