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
