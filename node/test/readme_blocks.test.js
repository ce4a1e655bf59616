'use strict';
// The README's code blocks, run as written in a project of their own that has
// this checkout installed as `kestrune`. Blocks that need the internet (the
// install functions), root (the system libraries) or a display (the recorder)
// are not run here.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { browserExecutable, browsersRequired } = require('./support/browsers');
const { processesNaming } = require('./support/processes');

const root = path.join(__dirname, '..', '..');

// Every ```js block of the README, with the line it starts on.
function readmeBlocks() {
  const lines = fs.readFileSync(path.join(root, 'README.md'), 'utf8').split('\n');
  const blocks = [];
  let current = null;
  lines.forEach((line, i) => {
    if (current === null && line.trim() === '```js') {
      current = { line: i + 2, text: [] };
    } else if (current !== null && line.trim() === '```') {
      blocks.push({ line: current.line, text: current.text.join('\n') });
      current = null;
    } else if (current !== null) {
      current.text.push(line);
    }
  });
  return blocks;
}

// A project folder with the checkout installed as `kestrune`.
function project(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-readme-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name: 'readme-check', private: true }));
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'kestrune'), 'dir');
  return dir;
}

// Runs a block in a process group of its own: past its deadline the whole
// group (the block and any browser it started) is killed, and the answer says so.
function runBlock(dir, block) {
  const file = path.join(dir, `block-${block.line}.${block.text.includes('require(') ? 'cjs' : 'mjs'}`);
  fs.writeFileSync(file, block.text);
  const child = spawn(process.execPath, [file], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
  child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  let late = false;
  const deadline = setTimeout(() => {
    late = true;
    try { process.kill(-child.pid, 'SIGKILL'); } catch { /* ended meanwhile */ }
  }, 120000);
  return new Promise((resolve) => {
    child.on('close', (code) => {
      clearTimeout(deadline);
      resolve({ code, stdout, stderr: late ? `still running after 120 s\n${stderr}` : stderr });
    });
  });
}

function portIsFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

const blocks = readmeBlocks();
const chromium = browserExecutable('chromium');

test('the README\'s blocks are the ones this file knows how to run', () => {
  const kinds = blocks.map((b) => (b.text.includes('connectOverCdp') ? 'connect'
    : /install\w*\(/.test(b.text) ? 'install'
      : b.text.includes('Codegen') ? 'recorder' : 'launch'));
  assert.deepStrictEqual(kinds, ['launch', 'launch', 'connect', 'install', 'install', 'recorder']);
});

test('the README\'s launch blocks run as written', { skip: chromium.missing && !browsersRequired() ? chromium.missing : false }, async (t) => {
  const dir = project(t);
  const expected = [['Hello', 'Hello, kestrune', '5'], ['Hello', 'Hello, kestrune', 'firefox webkit']];
  const launches = blocks.filter((b) => !b.text.includes('connectOverCdp') && !/install\w*\(/.test(b.text) &&
    !b.text.includes('Codegen'));
  assert.strictEqual(launches.length, expected.length);
  for (const [i, block] of launches.entries()) {
    const r = await runBlock(dir, block);
    assert.strictEqual(r.code, 0, `README line ${block.line}: ${r.stderr}`);
    assert.deepStrictEqual(r.stdout.trim().split('\n'), expected[i], `README line ${block.line}`);
  }
});

test('the README\'s connect block runs as written against a Chromium started as the README says', async (t) => {
  if (chromium.missing && !browsersRequired()) return t.skip(chromium.missing);
  if (!(await portIsFree(9222))) return t.skip('port 9222 is taken on this machine');
  const dir = project(t);
  const profile = path.join(dir, 'chromium-debug');
  // The README's command, with this machine's Chromium and a profile folder of the test's own.
  const browser = spawn(chromium.path,
    ['--headless', '--no-sandbox', '--remote-debugging-port=9222', `--user-data-dir=${profile}`],
    { stdio: 'ignore', detached: true });
  const exited = new Promise((resolve) => browser.once('exit', resolve));
  t.after(async () => {
    // Its whole process group: /usr/bin/chromium is a script that starts the browser.
    try { process.kill(-browser.pid, 'SIGKILL'); } catch { /* gone already */ }
    await exited;
    for (let i = 0; i < 200 && processesNaming(profile).length > 0; i++) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    // The browser may have written into its profile after the project's own clean-up.
    fs.rmSync(dir, { recursive: true, force: true });
  });
  // Ready once its debugging address answers (a minute at most, for a loaded machine).
  const until = Date.now() + 60000;
  for (;;) {
    if (browser.exitCode !== null) assert.fail(`chromium exited (${browser.exitCode})`);
    const ready = await fetch('http://127.0.0.1:9222/json/version', { signal: AbortSignal.timeout(5000) })
      .then((r) => r.ok, () => false);
    if (ready) break;
    if (Date.now() > until) assert.fail('chromium did not answer on port 9222 within 60 s');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const block = blocks.find((b) => b.text.includes('connectOverCdp'));
  const r = await runBlock(dir, block);
  assert.strictEqual(r.code, 0, `README line ${block.line}: ${r.stderr}`);
  assert.strictEqual(r.stdout.trim(), 'connected');
  // "the browser keeps running"
  assert.strictEqual(browser.exitCode, null);
  return undefined;
});
