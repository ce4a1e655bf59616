'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { addonPath, load } = require('./support/test_addon');

const t = load();

function runNode(args, code) {
  const r = spawnSync(process.execPath, [...args, '-e', code], { encoding: 'utf8', timeout: 60000 });
  assert.strictEqual(r.status, 0, `exit ${r.status} ${r.signal}\n${r.stderr}`);
  return r;
}

test('asynchronous methods resolve, and reject core errors with their JavaScript text and GenericFailure', async () => {
  const a = t.makeAlpha('label');
  t.setGate(true);
  assert.strictEqual(await a.later(), 'label');
  assert.strictEqual(await a.outcome('ok'), 2);
  const rejections = [
    ['timeout', 'TimeoutError: Timeout 5ms exceeded'],
    ['closed', 'TargetClosedError: Target page, context or browser has been closed'],
    ['selector', 'invalid selector "a\\"b": bad'],
    ['panic', 'Panic in async function'],
  ];
  for (const [kind, message] of rejections) {
    await assert.rejects(a.outcome(kind), (e) => {
      assert.strictEqual(e.constructor, Error, kind);
      assert.strictEqual(e.name, 'Error');
      assert.strictEqual(e.message, message);
      assert.strictEqual(e.code, 'GenericFailure');
      return true;
    });
  }
  assert.strictEqual(await t.delay(), undefined);
});

test('a failing result conversion rejects with its error, or with the JavaScript exception it raised', async () => {
  const a = t.makeAlpha('x');
  await assert.rejects(a.outcome('convert'), { message: 'conversion refused', code: 'InvalidArg' });
  // BigInt('1.5') throws inside the conversion: that SyntaxError is the rejection and is not
  // left pending (the next call works normally).
  await assert.rejects(a.outcome('throw'), (e) => e instanceof SyntaxError && e.code === undefined);
  assert.strictEqual(a.Label(), 'x');
});

test('pending promises keep the process alive; once all have settled it ends by itself', () => {
  // Nothing else holds the event loop: the promises alone must keep it running, in waves that
  // empty and refill the set of pending ones, and must let it go afterwards (a hang times out).
  const r = runNode([], `
    const t = require(${JSON.stringify(addonPath)});
    t.setGate(true);
    const a = t.makeAlpha('x');
    const wave = () => Promise.all(Array.from({ length: 20 }, () => t.delay()));
    wave().then(wave).then(() => a.outcome('panic')).catch((e) => wave().then(() => console.log('settled', e.message)));
  `);
  assert.strictEqual(r.stdout.trim(), 'settled Panic in async function');
});

test('argument errors and synchronous core errors are thrown, with no promise', () => {
  const a = t.makeAlpha('x');
  assert.throws(() => a.outcome(5), {
    message: 'Failed to convert JavaScript value `5` into string', code: 'StringExpected',
  });
  assert.throws(() => a.failNow(), { message: 'TimeoutError: Timeout 5ms exceeded', code: 'GenericFailure' });
});

test('a callback runs on the JavaScript thread with its arguments', async () => {
  const keepAlive = setInterval(() => {}, 1000);
  try {
    const got = await new Promise((resolve) => t.callSoon((n) => resolve(n), 42));
    assert.strictEqual(got, 42);
  } finally {
    clearInterval(keepAlive);
  }
});

test('a callback that throws reaches Node as an uncaught exception, not an abort', () => {
  const r = runNode([], `
    const t = require(${JSON.stringify(addonPath)});
    process.on('uncaughtException', (e) => { console.log('uncaught:' + e.message); process.exit(0); });
    setTimeout(() => { console.log('no exception'); process.exit(3); }, 20000);
    t.callSoon(() => { throw new Error('listener boom'); }, 1);
  `);
  assert.strictEqual(r.stdout.trim(), 'uncaught:listener boom');
});

test('`this` of a pending asynchronous call survives garbage collection until its promise settles', () => {
  const r = runNode(['--expose-gc'], `
    const t = require(${JSON.stringify(addonPath)});
    const tick = () => new Promise((resolve) => setImmediate(resolve));
    async function collect(ref) {
      for (let i = 0; i < 20 && ref.deref() !== undefined; i++) { gc(); await tick(); }
    }
    (async () => {
      t.setGate(false);
      // Control: an instance without a pending call is collected.
      let idle = t.makeAlpha('idle');
      const idleRef = new WeakRef(idle);
      idle = null;
      await collect(idleRef);
      let a = t.makeAlpha('pending');
      const ref = new WeakRef(a);
      const p = a.later();
      a = null;
      await collect(ref);
      const alive = ref.deref() !== undefined;
      t.setGate(true);
      const value = await p;
      await collect(ref);
      for (let i = 0; i < 20 && t.liveAlphas() > 0; i++) { gc(); await tick(); }
      console.log(JSON.stringify({ idle: idleRef.deref() === undefined, alive, value,
                                   after: ref.deref() === undefined, records: t.liveAlphas() }));
    })();
  `);
  assert.deepStrictEqual(JSON.parse(r.stdout), { idle: true, alive: true, value: 'pending', after: true, records: 0 });
});

test('the add-ons load in a worker thread and the main thread at once, and both exit cleanly', async () => {
  const code = `
    const { parentPort } = require('node:worker_threads');
    require(${JSON.stringify(require.resolve('../..'))});
    const t = require(${JSON.stringify(addonPath)});
    t.setGate(true);
    t.makeAlpha('from worker').later().then((v) => parentPort.postMessage(v));
  `;
  const workers = [new Worker(code, { eval: true }), new Worker(code, { eval: true })];
  const exits = workers.map((w) => new Promise((resolve) => w.once('exit', resolve)));
  t.setGate(true);
  const [main, ...fromWorkers] = await Promise.all([
    t.makeAlpha('main').later(),
    ...workers.map((w) => new Promise((resolve, reject) => { w.once('message', resolve); w.once('error', reject); })),
  ]);
  assert.deepStrictEqual([main, ...fromWorkers], ['main', 'from worker', 'from worker']);
  assert.deepStrictEqual(await Promise.all(exits), [0, 0]);
});

test('a worker torn down while its task is pending does not crash the process', () => {
  const r = runNode([], `
    const { Worker } = require('node:worker_threads');
    const t = require(${JSON.stringify(addonPath)});
    t.setGate(false);
    const w = new Worker(\`
      const t = require(${JSON.stringify(addonPath)});
      const a = t.makeAlpha('w');
      a.later();
      t.callSoon(() => {}, 1);
      require('node:worker_threads').parentPort.postMessage('started');
    \`, { eval: true });
    w.once('message', async () => {
      const before = t.liveEnvironments();
      await w.terminate();
      t.setGate(true);
      const v = await t.makeAlpha('main').later();
      console.log(JSON.stringify({ before, after: t.liveEnvironments(), v }));
    });
  `);
  assert.deepStrictEqual(JSON.parse(r.stdout), { before: 2, after: 1, v: 'main' });
});
