'use strict';
// Codegen: the static entry's registration and config reading, and a real
// recording in a child process under a virtual display, stopped with Ctrl+C.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { presentBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const root = path.join(__dirname, '..', '..');
const k = require(root);

test('Codegen has only its static run and reads its config before starting anything', () => {
  assert.deepStrictEqual(Object.getOwnPropertyNames(k.Codegen.prototype), ['constructor']);
  const run = Object.getOwnPropertyDescriptor(k.Codegen, 'run');
  assert.strictEqual(typeof run.value, 'function');
  assert.strictEqual(run.enumerable, false);
  assert.throws(() => new k.Codegen(), { message: 'Class contains no `constructor`, can not new it!' });
  const cases = [
    [{}, 'Missing field `url`'],
    [{ url: undefined }, 'Missing field `url`'],
    ['text', 'Missing field `url`'],
    [{ url: 5 }, / on CodegenConfig\.url$/],
    [{ url: 'http://x', language: null }, / on CodegenConfig\.language$/],
    [{ url: 'http://x', outputFile: 3 }, / on CodegenConfig\.outputFile$/],
    [{ url: 'http://x', viewportWidth: 'wide' }, / on CodegenConfig\.viewportWidth$/],
  ];
  for (const [config, message] of cases) {
    assert.throws(() => k.Codegen.run(config), { message }, JSON.stringify(config));
  }
  // The failed lookup of `url` leaves the engine's own exception, which is thrown.
  assert.throws(() => k.Codegen.run(), { message: 'Cannot convert undefined or null to object' });
});

test('Codegen.run rejects an output file in a missing folder before any browser starts', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-codegen-'));
  try {
    const file = path.join(dir, 'missing', 'out.rs');
    await assert.rejects(k.Codegen.run({ url: 'http://127.0.0.1:9/', outputFile: file }), {
      message: `backend error: cannot create output file ${file}: No such file or directory (os error 2)`,
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

const CHILD = `
const k = require(process.env.KESTRUNE_ROOT);
k.Codegen.run({ url: process.env.PAGE_URL, outputFile: process.env.OUTPUT, language: 'ts' }).then(() => {
  process.stdout.write('resolved\\n');
  // A listener added after the recording still gets the signal.
  // Signal listeners do not hold the loop open: a timer waits for it.
  const wait = setTimeout(() => { process.stdout.write('no listener\\n'); }, 20000);
  process.on('SIGINT', () => { process.stdout.write('listener\\n'); clearTimeout(wait); });
  process.kill(process.pid, 'SIGINT');
}, (e) => { console.error('rejected: ' + e.message); process.exitCode = 1; });
`;

// A virtual display of its own; resolves with its number and the process.
function startXvfb() {
  return new Promise((resolve, reject) => {
    const xvfb = spawn('Xvfb', ['-displayfd', '1', '-nolisten', 'tcp', '-screen', '0', '1280x800x24'], {
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    let out = '';
    xvfb.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) resolve({ display: `:${out.trim()}`, xvfb });
    });
    xvfb.once('error', reject);
    xvfb.once('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
}

for (const browser of presentBrowsers(['chromium'])) {
  test(`${browser}: Ctrl+C stops a recording, the footer follows and Node's own SIGINT handling comes back`, async (t) => {
    const server = await startServer({ routes: { '/': { body: '<title>rec</title><button>Go</button>' } } });
    const { display, xvfb } = await startXvfb();
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-codegen-'));
    t.after(async () => {
      xvfb.kill('SIGKILL');
      await server.close();
      fs.rmSync(tmp, { recursive: true, force: true, maxRetries: 5, retryDelay: 50 });
    });
    const output = path.join(tmp, 'out.ts');
    const child = spawn(process.execPath, ['-e', CHILD], {
      env: { ...process.env, KESTRUNE_ROOT: root, PAGE_URL: server.url('/'), OUTPUT: output, DISPLAY: display, TMPDIR: tmp },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => { stdout += chunk; });
    const ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    await new Promise((resolve, reject) => {
      child.stderr.on('data', (chunk) => {
        stderr += chunk;
        if (stderr.includes('Press Ctrl+C or close the browser to stop.\n\n')) resolve();
      });
      child.once('exit', () => reject(new Error(`the child ended before recording: ${stderr}`)));
    });
    child.kill('SIGINT');
    const { code, signal } = await ended;
    assert.strictEqual(signal, null, stderr);
    assert.strictEqual(code, 0, stderr);
    assert.match(stderr, /\nRecording stopped\.\n/);
    assert.strictEqual(stdout, 'resolved\nlistener\n');
    const written = fs.readFileSync(output, 'utf8');
    assert.ok(written.startsWith('// Recorded with `kestrune codegen`.\n'), written);
    assert.ok(written.includes(`await __page.goto('${server.url('/')}');\n`), written);
    assert.ok(written.endsWith('if (__browser) await __browser.close();\n'), written);
  });
}
