'use strict';
// The whole road in a child process of its own: launch, context, page, navigation,
// evaluation, screenshot, close; then the child must end by itself and leave
// nothing behind in its temporary folder or among the running processes.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { testBrowsers } = require('./support/browsers');
const { processesNaming } = require('./support/processes');
const { startServer } = require('./support/http_server');

const root = path.join(__dirname, '..', '..');

const CHILD = `
const k = require(process.env.KESTRUNE_ROOT);
(async () => {
  const options = process.env.TRANSPORT ? { transport: process.env.TRANSPORT } : undefined;
  const browser = await k[process.env.BROWSER](options).launch();
  const context = browser.newContext();
  const page = await context.newPage();
  const response = await page.goto(process.env.PAGE_URL);
  const value = await page.evaluate(() => document.title + ':' + (6 * 7));
  const png = await page.screenshot();
  await browser.close();
  process.stdout.write(JSON.stringify({
    status: response.status(), value,
    signature: png.subarray(0, 8).toString('hex'),
    width: png.readUInt32BE(16), height: png.readUInt32BE(20),
  }));
})().catch((e) => { console.error(e); process.exitCode = 1; });
`;

function runChild(env) {
  return new Promise((resolve) => {
    execFile(process.execPath, ['-e', CHILD], { env, encoding: 'utf8', timeout: 60000 }, (error, stdout, stderr) => {
      resolve({ code: error ? (error.code ?? error.signal) : 0, stdout, stderr });
    });
  });
}

for (const browser of testBrowsers()) {
  test(`${browser}: launch to screenshot in a child process, over the pipe and over a WebSocket`, async () => {
    const server = await startServer({ routes: { '/': { body: '<title>hello</title><p>hi</p>' } } });
    try {
      // Firefox is reached over a WebSocket only; the transport choice is Chromium's.
      for (const transport of browser === 'firefox' ? [''] : ['', 'ws']) {
        const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-e2e-'));
        try {
          const env = { ...process.env, TMPDIR: tmp, KESTRUNE_ROOT: root, BROWSER: browser, PAGE_URL: server.url('/'), TRANSPORT: transport };
          const r = await runChild(env);
          assert.strictEqual(r.code, 0, `transport ${transport || 'pipe'}: ${r.stderr}`);
          assert.deepStrictEqual(JSON.parse(r.stdout), {
            status: 200, value: 'hello:42', signature: '89504e470d0a1a0a', width: 1280, height: 720,
          });
          assert.deepStrictEqual(fs.readdirSync(tmp), [], `transport ${transport || 'pipe'} left files behind`);
          assert.deepStrictEqual(processesNaming(tmp), []);
        } finally {
          fs.rmSync(tmp, { recursive: true, force: true });
        }
      }
    } finally {
      await server.close();
    }
  });
}

// A program that ends with its browser still open: the add-on's exit handler
// kills the browser and removes the folders made for it. Chromium's own
// singleton-socket folder (org.chromium.*) outlives a killed browser; it is
// Chromium's, not ours, so only our folders are checked for.
const LEFT_OPEN = `
const k = require(process.env.KESTRUNE_ROOT);
(async () => {
  const options = process.env.TRANSPORT ? { transport: process.env.TRANSPORT } : undefined;
  const browser = await k[process.env.BROWSER](options).launch();
  const page = await browser.newPage();
  await page.setContent('<p>open</p>');
  switch (process.env.END) {
    case 'throw': setTimeout(() => { throw new Error('left open'); }, 0); break;
    case 'exit': process.exit(3);
    case 'return': break;
    default:  // ended from outside by a signal
      setInterval(() => {}, 1000);
      process.stdout.write('ready\\n');
  }
})();
`;

// Runs LEFT_OPEN until it ends as `end` says: by itself, or by `end` as a
// signal sent once its browser and page are open.
function runLeftOpen(env, end) {
  return new Promise((resolve) => {
    const child = execFile(process.execPath, ['-e', LEFT_OPEN], {
      env: { ...env, END: end }, encoding: 'utf8', timeout: 60000,
    }, (error, stdout, stderr) => resolve({ code: error ? (error.code ?? error.signal) : 0, stderr }));
    if (end.startsWith('SIG')) {
      child.stdout.on('data', (chunk) => { if (chunk.includes('ready')) child.kill(end); });
    }
  });
}

for (const browser of testBrowsers()) {
  test(`${browser}: a program that ends with its browser open leaves no browser and none of our folders`, async () => {
    const ends = [
      { end: 'throw', code: 1 },  // an uncaught exception
      { end: 'exit', code: 3 },   // process.exit() without closing
      { end: 'return', code: 0 }, // close() forgotten: the event loop runs dry
      // Ended from outside: no code of the program runs any more, so only the
      // browser's processes are checked; its folders stay where it left them.
      { end: 'SIGTERM', code: 'SIGTERM' },
      { end: 'SIGINT', code: 'SIGINT' },
      { end: 'SIGKILL', code: 'SIGKILL' },
    ];
    // Firefox is reached over a WebSocket only; the transport choice is Chromium's.
    for (const transport of browser === 'firefox' ? [''] : ['', 'ws']) {
      for (const { end, code } of ends) {
        const what = `${transport || 'default transport'}, ${end}`;
        const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-e2e-'));
        try {
          const env = { ...process.env, TMPDIR: tmp, KESTRUNE_ROOT: root, BROWSER: browser, TRANSPORT: transport };
          let r = await runLeftOpen(env, end);
          // A launch over a debugging port gives the browser 10 s to write its
          // port file, whatever the launch's own time-out; a loaded machine can
          // take longer. Such a launch never started the program under test,
          // so it is run again.
          for (let again = 0; again < 2 && r.stderr.includes('exceeded while waiting for DevToolsActivePort'); again++) {
            r = await runLeftOpen(env, end);
          }
          assert.strictEqual(r.code, code, `${what}: ${r.stderr}`);
          if (end === 'throw') assert.match(r.stderr, /left open/);
          // The browser's processes were killed; the last of them may take a moment to go.
          let left = processesNaming(tmp);
          for (let i = 0; i < 400 && left.length > 0; i++) {
            await new Promise((resolve) => setTimeout(resolve, 25));
            left = processesNaming(tmp);
          }
          assert.deepStrictEqual(left, [], `${what}: processes left`);
          if (!end.startsWith('SIG')) {
            // Chromium's own scratch folders included.
            assert.deepStrictEqual(fs.readdirSync(tmp), [], `${what}: folders left`);
          }
        } finally {
          fs.rmSync(tmp, { recursive: true, force: true });
        }
      }
    }
  });
}
