'use strict';
// Codegen: the static entry's registration and config reading, and a real
// recording in a child process under a virtual display, stopped with Ctrl+C.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { browserExecutable, testBrowsers } = require('./support/browsers');
const { WsClient } = require('./support/ws_client');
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

// Starts CHILD-like `script` recording `pageUrl` under a display of its own;
// resolves once the recorder says it is ready.
async function startRecording(t, script, { pageUrl, language, env = {} }) {
  const { display, xvfb } = await startXvfb();
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-codegen-'));
  t.after(() => {
    xvfb.kill('SIGKILL');
    fs.rmSync(tmp, { recursive: true, force: true, maxRetries: 5, retryDelay: 50 });
  });
  const output = path.join(tmp, `out.${language}`);
  const child = spawn(process.execPath, ['-e', script], {
    env: { ...process.env, KESTRUNE_ROOT: root, PAGE_URL: pageUrl, OUTPUT: output, LANGUAGE: language, DISPLAY: display, TMPDIR: tmp, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const run = { child, tmp, output, stdout: '', stderr: '' };
  child.stdout.on('data', (chunk) => { run.stdout += chunk; });
  run.ended = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  await new Promise((resolve, reject) => {
    child.stderr.on('data', (chunk) => {
      run.stderr += chunk;
      if (run.stderr.includes('Press Ctrl+C or close the browser to stop.\n\n')) resolve();
    });
    child.once('exit', () => reject(new Error(`the child ended before recording: ${run.stderr}`)));
  });
  return run;
}

// Waits (polling, within 30 s) until `read` gives a value.
async function eventually(read, what) {
  const deadline = Date.now() + 30000;
  for (;;) {
    const value = read();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The recorder's browser from outside, over the port a wrapper made it open:
// raw commands, so the click below is a real (trusted) one.
async function connectToRecorder(tmp) {
  const find = () => {
    for (const entry of fs.readdirSync(tmp)) {
      const file = path.join(tmp, entry, 'DevToolsActivePort');
      if (fs.existsSync(file)) {
        const [port, wsPath] = fs.readFileSync(file, 'utf8').split('\n');
        if (wsPath) return `ws://127.0.0.1:${port}${wsPath}`;
      }
    }
    return null;
  };
  const ws = await WsClient.connect(await eventually(find, 'DevToolsActivePort'));
  let next = 0;
  const pending = new Map();
  ws.on('message', (text) => {
    const m = JSON.parse(text);
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.error) p.reject(new Error(m.error.message)); else p.resolve(m.result);
  });
  const send = (method, params = {}, sessionId) => new Promise((resolve, reject) => {
    const id = ++next;
    pending.set(id, { resolve, reject });
    ws.send(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }));
  });
  return { send, close: () => ws.close() };
}

const CHILD_UNTIL_CLOSED = `
const k = require(process.env.KESTRUNE_ROOT);
k.Codegen.run({ url: process.env.PAGE_URL, outputFile: process.env.OUTPUT, language: process.env.LANGUAGE }).then(
  () => process.stdout.write('resolved\\n'),
  (e) => { console.error('rejected: ' + e.message); process.exitCode = 1; });
`;

// The recorder launches Chromium, and the second test clicks in it over CDP:
// Chromium only.
for (const browser of testBrowsers(['chromium'])) {
  test(`${browser}: Ctrl+C stops a recording, the footer follows and Node's own SIGINT handling comes back`, async (t) => {
    const server = await startServer({ routes: { '/': { body: '<title>rec</title><button>Go</button>' } } });
    t.after(() => server.close());
    const run = await startRecording(t, CHILD, { pageUrl: server.url('/'), language: 'ts' });
    run.child.kill('SIGINT');
    const { code, signal } = await run.ended;
    assert.strictEqual(signal, null, run.stderr);
    assert.strictEqual(code, 0, run.stderr);
    assert.match(run.stderr, /\nRecording stopped\.\n/);
    assert.strictEqual(run.stdout, 'resolved\nlistener\n');
    const written = fs.readFileSync(run.output, 'utf8');
    assert.ok(written.startsWith('// Recorded with `kestrune codegen`.\n'), written);
    assert.ok(written.includes(`await __page.goto('${server.url('/')}');\n`), written);
    assert.ok(written.endsWith('if (__browser) await __browser.close();\n'), written);
  });

  test(`${browser}: a click recorded in "js" is written as JavaScript, and closing the page ends the recording`, async (t) => {
    const server = await startServer({ routes: { '/': { body: '<title>rec</title><button id="go">Go</button>' } } });
    t.after(() => server.close());
    // The browser the recorder starts also listens on a port of its own choosing.
    const wrapperDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-codegen-wrapper-'));
    t.after(() => fs.rmSync(wrapperDir, { recursive: true, force: true }));
    const wrapper = path.join(wrapperDir, 'chromium');
    fs.writeFileSync(wrapper, `#!/bin/sh\nexec ${JSON.stringify(browserExecutable(browser).path)} --remote-debugging-port=0 "$@"\n`, { mode: 0o755 });
    const run = await startRecording(t, CHILD_UNTIL_CLOSED, {
      pageUrl: server.url('/'), language: 'js', env: { CHROMIUM_PATH: wrapper },
    });
    const cdp = await connectToRecorder(run.tmp);
    t.after(() => cdp.close());
    const { targetInfos } = await cdp.send('Target.getTargets');
    const target = targetInfos.find((i) => i.type === 'page' && i.url === server.url('/'));
    assert.ok(target, JSON.stringify(targetInfos));
    const { sessionId } = await cdp.send('Target.attachToTarget', { targetId: target.targetId, flatten: true });
    const { result } = await cdp.send('Runtime.evaluate', {
      expression: 'JSON.stringify((({x, y, width, height}) => ({x: x + width / 2, y: y + height / 2}))(document.getElementById("go").getBoundingClientRect()))',
      returnByValue: true,
    }, sessionId);
    const { x, y } = JSON.parse(result.value);
    for (const type of ['mouseMoved', 'mousePressed', 'mouseReleased']) {
      await cdp.send('Input.dispatchMouseEvent', { type, x, y, button: 'left', clickCount: 1 }, sessionId);
    }
    const clicked = await eventually(() => {
      const text = fs.readFileSync(run.output, 'utf8');
      return text.includes('.click();\n') && text;
    }, 'the recorded click');
    assert.ok(clicked.startsWith('// Recorded with `kestrune codegen`.\n'), clicked);
    assert.match(clicked, /\nawait __page\..*\.click\(\);\n/);
    await cdp.send('Target.closeTarget', { targetId: target.targetId });
    const { code, signal } = await run.ended;
    assert.deepStrictEqual({ code, signal }, { code: 0, signal: null }, run.stderr);
    assert.strictEqual(run.stdout, 'resolved\n');
    assert.doesNotMatch(run.stderr, /Recording stopped/);
    assert.ok(fs.readFileSync(run.output, 'utf8').endsWith('if (__browser) await __browser.close();\n'));
  });
}
