'use strict';
// The README's quick start, run as the README says (`node examples/quickstart.mjs`,
// with or without a URL) in a folder of its own: what it prints, the screenshot
// it leaves, and that neither a finished run nor Ctrl-C in the middle of one
// leaves a browser process or a temporary folder behind.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { testBrowsers } = require('./support/browsers');
const { processesNaming } = require('./support/processes');
const { startServer } = require('./support/http_server');

const script = path.join(__dirname, '..', '..', 'examples', 'quickstart.mjs');

// Starts the quick start in a fresh working folder, its temporary folders in
// another. `exited` resolves to {code, signal, stdout, stderr}.
function startQuickstart(args) {
  const cwd = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-quickstart-cwd-'));
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-quickstart-tmp-'));
  const child = spawn(process.execPath, [script, ...args], {
    cwd, env: { ...process.env, TMPDIR: tmp }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
  child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => {
    child.on('close', (code, signal) => resolve({ code, signal, stdout, stderr }));
  });
  return {
    child, cwd, tmp, exited,
    // After a failure: ends whatever the run left running, then removes both
    // folders.
    cleanUp: () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      for (const left of processesNaming(tmp)) {
        try {
          process.kill(Number(left.split(':')[0]), 'SIGKILL');
        } catch { /* ended meanwhile */ }
      }
      for (const dir of [cwd, tmp]) fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5 });
    },
  };
}

// Nothing of the run is left: no process names its temporary folder (the
// browser's profile lives there) and the folder is empty.
function assertNothingLeft(run) {
  assert.deepStrictEqual(processesNaming(run.tmp), [], 'browser processes left running');
  assert.deepStrictEqual(fs.readdirSync(run.tmp), [], 'temporary files left behind');
}

// The quick start launches Chromium, as the README says: Chromium only.
for (const browser of testBrowsers(['chromium'])) {
  test(`${browser}: the quick start prints what it did and leaves a screenshot`, { timeout: 180000 }, async (t) => {
    const server = await startServer({ routes: { '/elsewhere': { body: '<title>served elsewhere</title><p>hi</p>' } } });
    t.after(() => server.close());
    const cases = [
      {
        name: 'its own page',
        args: [],
        lines: [
          /^serving a page of our own at http:\/\/127\.0\.0\.1:\d+\/$/,
          /^launched headless Chromium \(.*Chrom.*\)$/,
          /^opened http:\/\/127\.0\.0\.1:\d+\/ \(status 200\), title "kestrune quick start"$/,
          /^filled "Your name" with "kestrune" and clicked "Greet"$/,
          /^the page says: Hello, kestrune!$/,
          /^screenshot saved to (.*)$/,
          /^closed the browser$/,
        ],
      },
      {
        name: 'a URL',
        args: [server.url('/elsewhere')],
        lines: [
          /^launched headless Chromium \(.*Chrom.*\)$/,
          new RegExp(`^opened ${server.url('/elsewhere')} \\(status 200\\), title "served elsewhere"$`),
          /^screenshot saved to (.*)$/,
          /^closed the browser$/,
        ],
      },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        const run = startQuickstart(c.args);
        try {
          const r = await run.exited;
          assert.strictEqual(r.code, 0, r.stderr);
          assert.strictEqual(r.stderr, '');
          const lines = r.stdout.trimEnd().split('\n');
          assert.strictEqual(lines.length, c.lines.length, r.stdout);
          lines.forEach((line, i) => assert.match(line, c.lines[i]));
          const shot = lines.map((l) => /^screenshot saved to (.*)$/.exec(l)).find(Boolean)[1];
          assert.strictEqual(shot, path.join(run.cwd, 'quickstart.png'));
          const png = fs.readFileSync(shot);
          assert.strictEqual(png.subarray(0, 8).toString('hex'), '89504e470d0a1a0a');
          assert.deepStrictEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [1280, 720]);
          assertNothingLeft(run);
        } finally {
          run.cleanUp();
        }
      });
    }
  });

  test(`${browser}: Ctrl-C in the middle of the quick start closes the browser`, { timeout: 180000 }, async (t) => {
    // The page's answer is held back, so the run is inside its navigation, with
    // the browser up, when the signal comes.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let requested;
    const arrived = new Promise((resolve) => { requested = resolve; });
    const server = await startServer({
      hook: async (request) => {
        requested();
        await held;
        return { body: '<title>late</title>' };
      },
    });
    t.after(async () => {
      release();
      await server.close();
    });
    const run = startQuickstart([server.url('/slow')]);
    try {
      await arrived;
      run.child.kill('SIGINT');
      const r = await run.exited;
      assert.strictEqual(r.code, 130, r.stderr);
      assert.match(r.stdout, /^interrupted: closing everything$/m);
      assert.doesNotMatch(r.stdout, /screenshot saved/);
      assert.deepStrictEqual(fs.readdirSync(run.cwd), []);
      assertNothingLeft(run);
    } finally {
      run.cleanUp();
    }
  });
}
