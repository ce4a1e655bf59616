'use strict';
// The browsers a run tests, and a missing test browser: skipped with the reason
// outside CI, a failure naming it in CI. Run in child processes with their own
// environment; no browser is started.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const support = path.join(__dirname, 'support', 'browsers.js');
const MISSING = '/nonexistent/kestrune-browser';

// Runs `script` in a child node whose environment has `vars` (undefined removes one).
function runWith(vars, args) {
  const env = { ...process.env };
  // The child is a run of its own, not a file of this one.
  delete env.NODE_TEST_CONTEXT;
  for (const [name, value] of Object.entries(vars)) {
    if (value === undefined) delete env[name];
    else env[name] = value;
  }
  const r = spawnSync(process.execPath, args, { env, encoding: 'utf8', timeout: 60000 });
  return { status: r.status, output: r.stdout + r.stderr };
}

test('a missing browser is skipped with its reason, or fails the run in CI', () => {
  const cases = [
    { name: 'chromium', variable: 'CHROMIUM_PATH', ci: undefined, fails: false },
    { name: 'chromium', variable: 'CHROMIUM_PATH', ci: 'false', fails: false },
    { name: 'chromium', variable: 'CHROMIUM_PATH', ci: 'true', fails: true },
    { name: 'firefox', variable: 'FIREFOX_PATH', ci: 'true', fails: true },
    { name: 'firefox', variable: 'FIREFOX_PATH', ci: '1', fails: true },
  ];
  for (const c of cases) {
    const label = `${c.name} with CI=${c.ci}`;
    const script = `
      const present = require(${JSON.stringify(support)}).presentBrowsers([${JSON.stringify(c.name)}]);
      console.log('present: ' + JSON.stringify(present));`;
    const r = runWith({ CI: c.ci, [c.variable]: MISSING }, ['-e', script]);
    assert.match(r.output, /present: \[\]/, label);
    assert.ok(r.output.includes(`${c.name} not found: ${c.variable}=${MISSING} is not an executable file`),
      `${label}: ${r.output}`);
    if (c.fails) {
      assert.notStrictEqual(r.status, 0, label);
      assert.ok(r.output.includes('CI is set: a missing browser fails the run'), `${label}: ${r.output}`);
      assert.match(r.output, /# fail 1/, label);
    } else {
      assert.strictEqual(r.status, 0, `${label}: ${r.output}`);
      assert.match(r.output, /# SKIP/, label);
      assert.match(r.output, /# fail 0/, label);
    }
  }
});

test('a browser that is there runs its suite, with no extra test', () => {
  // Any executable file will do: nothing is started.
  const script = `
    const present = require(${JSON.stringify(support)}).presentBrowsers(['chromium', 'firefox']);
    console.log('present: ' + JSON.stringify(present));`;
  const r = runWith({ CI: 'true', CHROMIUM_PATH: process.execPath, FIREFOX_PATH: process.execPath }, ['-e', script]);
  assert.strictEqual(r.status, 0, r.output);
  assert.strictEqual(r.output.trim(), 'present: ["chromium","firefox"]');
});

test('KESTRUNE_TEST_BROWSERS picks the browsers, KESTRUNE_ENGINE_BROWSERS stands in when it is unset', () => {
  const cases = [
    { test: undefined, engine: undefined, listed: ['chromium', 'firefox'] },
    { test: '', engine: undefined, listed: ['chromium', 'firefox'] },
    { test: 'firefox', engine: undefined, listed: ['firefox'] },
    { test: ' firefox , chromium,firefox,', engine: undefined, listed: ['firefox', 'chromium'] },
    { test: undefined, engine: 'chromium', listed: ['chromium'] },
    { test: 'firefox', engine: 'chromium', listed: ['firefox'] },
    { test: 'chromium,webkit', engine: undefined, error: 'unknown browser "webkit" in KESTRUNE_TEST_BROWSERS (known: chromium, firefox)' },
    { test: undefined, engine: 'opera', error: 'unknown browser "opera" in KESTRUNE_ENGINE_BROWSERS (known: chromium, firefox)' },
  ];
  for (const c of cases) {
    const label = `KESTRUNE_TEST_BROWSERS=${c.test} KESTRUNE_ENGINE_BROWSERS=${c.engine}`;
    // A file limited to Chromium tests Chromium only when the run lists it.
    const script = `
      const { testBrowsers } = require(${JSON.stringify(support)});
      console.log(JSON.stringify([testBrowsers(), testBrowsers(['chromium'])]));`;
    const r = runWith({ CI: 'true', CHROMIUM_PATH: process.execPath, FIREFOX_PATH: process.execPath,
      KESTRUNE_TEST_BROWSERS: c.test, KESTRUNE_ENGINE_BROWSERS: c.engine }, ['-e', script]);
    if (c.error) {
      assert.notStrictEqual(r.status, 0, label);
      assert.ok(r.output.includes(c.error), `${label}: ${r.output}`);
    } else {
      assert.strictEqual(r.status, 0, `${label}: ${r.output}`);
      assert.deepStrictEqual(JSON.parse(r.output), [c.listed, c.listed.filter((b) => b === 'chromium')], label);
    }
  }
});

test('in CI a browser suite fails, naming every browser that is missing', () => {
  const suite = path.join(__dirname, 'engine_values.test.js');
  const r = runWith({ CI: 'true', CHROMIUM_PATH: MISSING, FIREFOX_PATH: `${MISSING}-ff`,
    KESTRUNE_TEST_BROWSERS: undefined, KESTRUNE_ENGINE_BROWSERS: undefined },
    ['--test', '--test-reporter=tap', suite]);
  assert.notStrictEqual(r.status, 0, r.output);
  assert.ok(r.output.includes(`chromium not found: CHROMIUM_PATH=${MISSING} is not an executable file`), r.output);
  assert.ok(r.output.includes(`firefox not found: FIREFOX_PATH=${MISSING}-ff is not an executable file`), r.output);
  assert.match(r.output, /# fail 2/);
});
