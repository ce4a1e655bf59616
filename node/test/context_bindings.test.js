'use strict';
// Functions, bindings and init scripts a context puts into its pages, now and later.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');
const { testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const k = require(path.join(__dirname, '..', '..'));

// Writes its stdin's first line into the FIFO named by its argument once told
// to (a line on stdin), or after 60 s if nobody tells it; prints which it was.
const FIFO_WRITER = `
const fs = require('node:fs');
let done = false;
const write = (how, text) => {
  if (done) return;
  done = true;
  fs.writeFileSync(process.argv[1], text);
  process.stdout.write(how);
  process.exit(0);
};
const timer = setTimeout(() => write('unasked', ''), 60000);
process.stdin.once('data', (line) => { clearTimeout(timer); write('asked', String(line)); });
`;

// Starts a FIFO writer; resolves with what it printed once it has written.
function fifoWriter(fifo) {
  const child = spawn(process.execPath, ['-e', FIFO_WRITER, fifo], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  const ended = new Promise((resolve) => child.on('exit', () => resolve(out)));
  return { tell: (text) => child.stdin.write(`${text}\n`), ended };
}

for (const browser of testBrowsers()) {
  test(`${browser}: exposed functions, bindings and init scripts`, async (t) => {
    const server = await startServer({
      routes: {
        '/': { body: '<title>main</title><iframe src="/frame"></iframe>' },
        '/frame': { body: '<title>frame</title>' },
      },
    });
    const b = await k[browser]().launch();
    t.after(async () => {
      await b.close();
      await server.close();
    });

    await t.test('each of many concurrent calls from a page and its frame gets its own answer', async () => {
      const context = b.newContext();
      const page = await context.newPage();
      const received = [];
      const disposable = await context.exposeFunction('twice', async (args) => {
        received.push(args);
        const [n, big] = args;
        if (n === -1) throw new Error('negative');
        if (n === -2) return undefined;
        await new Promise((r) => setTimeout(r, n % 5));
        return { n: n * 2, big: typeof big };
      });
      assert.strictEqual(typeof disposable.dispose, 'function');
      await page.goto(server.url('/'));
      await page.evaluate('new Promise((r) => { const f = document.querySelector("iframe"); if (f.contentDocument && f.contentDocument.readyState === "complete") r(); else f.onload = r; })');
      const answers = await page.evaluate(`Promise.all(Array.from({ length: 50 }, (_, i) =>
        (i % 2 ? document.querySelector('iframe').contentWindow : window).twice(i, 2 ** 53)))`);
      assert.deepStrictEqual(answers, Array.from({ length: 50 }, (_, i) => ({ n: i * 2, big: 'bigint' })));
      assert.strictEqual(received.length, 50);
      assert.ok(received.every((args) => Array.isArray(args) && args.length === 2 && args[1] === 2n ** 53n));
      assert.strictEqual(await page.evaluate('twice(-1).then(() => "resolved", (e) => e.message)'), 'negative');
      assert.strictEqual(await page.evaluate('twice(-2).then((v) => v === undefined)'), true);

      const sources = [];
      await context.exposeBinding('where', (source, args) => { sources.push(source); return args.length; });
      assert.strictEqual(await page.evaluate('where(1, "a", null)'), 3);
      assert.deepStrictEqual(Object.keys(sources[0]), ['context', 'page', 'frame']);
      assert.match(sources[0].context, /:context-\d+$/);
      assert.strictEqual(sources[0].page, sources[0].frame);

      await disposable.dispose();
      await disposable.remove();
      assert.strictEqual(await page.evaluate('typeof window.twice'), 'undefined');
      await context.close();
    });

    await t.test('registrations made before the first page reach pages opened later', async () => {
      const context = b.newContext();
      await assert.rejects(context.addInitScript('x', 1),
        { message: 'invalid argument "arg": Cannot evaluate a string with arguments' });
      const script = await context.addInitScript((v) => { window.initValue = v; }, { n: 7 });
      await context.addInitScript({ content: 'window.fromContent = true' });
      await context.exposeFunction('hello', (args) => `hello ${args[0]}`);
      const first = await context.newPage();
      const later = await context.newPage();
      for (const page of [first, later]) {
        await page.goto(server.url('/frame'));
        assert.deepStrictEqual(await page.evaluate('[window.initValue, window.fromContent]'), [{ n: 7 }, true]);
        assert.strictEqual(await page.evaluate('hello("you")'), 'hello you');
      }
      await script.dispose();
      await later.goto(server.url('/frame'));
      assert.deepStrictEqual(await later.evaluate('[window.initValue, window.fromContent]'), [undefined, true]);
      await assert.rejects(context.addInitScript({ path: '/nonexistent/script.js' }), { message: /^io error: / });
      await context.close();
    });

    await t.test('an init script read from a FIFO: the call returns at once and timers run while it waits', async () => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-fifo-'));
      t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
      const fifo = path.join(dir, 'script.js');
      execFileSync('mkfifo', [fifo]);
      const context = b.newContext();
      const page = await context.newPage();
      for (const [name, target] of [['page', page], ['context', context]]) {
        const writer = fifoWriter(fifo);
        const pending = target.addInitScript({ path: fifo });
        // The read waits for a writer; meanwhile this thread runs its timers.
        await new Promise((resolve) => setTimeout(resolve, 10));
        writer.tell(`window.fromFifo = '${name}';`);
        assert.strictEqual(await writer.ended, 'asked', name);
        await pending;
        await page.goto(server.url('/frame'));
        assert.strictEqual(await page.evaluate('window.fromFifo'), name);
      }
      await context.close();
    });
  });
}
