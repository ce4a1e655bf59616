'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..', '..');

test('kestrune exports only what is built, in its fixed order', () => {
  const k = require(root);
  assert.deepStrictEqual(Object.keys(k), [
    'webkit', 'firefox', 'chromium', 'dumpRttStats', 'installFirefox', 'installChromium', 'installSystemDeps',
    'getBrowserCacheDir', 'findInstalledFirefox', 'findInstalledChromium', 'installChromiumWithDeps',
    'findInstalledHeadlessShell', 'installChromiumHeadlessShell',
    'Browser', 'BrowserContext', 'BrowserType', 'Codegen', 'ConsoleMessage', 'Dialog', 'Disposable', 'Download',
    'ElementHandle', 'FileChooser', 'Frame', 'FrameLocator',
    'HttpClient', 'HttpResponse', 'JsHandle', 'Keyboard', 'Locator', 'Mouse', 'Page', 'Request', 'Response', 'Route',
    'Touchscreen', 'Video', 'WebError', 'WebSocket',
  ]);
});

test('the package resolves itself by name', () => {
  const r = spawnSync(process.execPath, ['-e', `
    const byName = require('kestrune');
    process.stdout.write(String(byName === require(${JSON.stringify(root)}) && typeof byName.chromium));
  `], { cwd: root, encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(r.stdout, 'function');
});

test('the classes cannot be constructed from JavaScript and their prototypes list their members in order', () => {
  const k = require(root);
  for (const name of ['Browser', 'BrowserContext', 'BrowserType', 'Page', 'Response', 'WebError', 'Disposable']) {
    assert.throws(() => new k[name](), { message: 'Class contains no `constructor`, can not new it!' });
  }
  assert.deepStrictEqual(Object.getOwnPropertyNames(k.BrowserType.prototype),
    ['constructor', 'connect', 'connectOverCdp', 'executablePath', 'launch', 'launchPersistentContext', 'name']);
  assert.strictEqual(Object.getOwnPropertyNames(k.BrowserContext.prototype).length, 31);
  assert.strictEqual(typeof Object.getOwnPropertyDescriptor(k.Browser.prototype, 'version').get, 'function');
  assert.strictEqual(typeof Object.getOwnPropertyDescriptor(k.BrowserContext.prototype, 'name').get, 'function');
});

test('dumpRttStats returns undefined and prints nothing before any command, with and without KESTRUNE_RTT_STATS', () => {
  for (const value of [undefined, '1', 'yes', 'TRUE']) {
    const env = { ...process.env };
    delete env.KESTRUNE_RTT_STATS;
    if (value !== undefined) env.KESTRUNE_RTT_STATS = value;
    const r = spawnSync(process.execPath, ['-e', `
      const k = require(${JSON.stringify(root)});
      const results = [k.dumpRttStats(), k.dumpRttStats(1, 'ignored')];
      process.stdout.write(JSON.stringify(results.map((v) => typeof v)));
    `], { env, encoding: 'utf8' });
    assert.strictEqual(r.status, 0, r.stderr);
    assert.strictEqual(r.stdout, '["undefined","undefined"]');
    assert.strictEqual(r.stderr, '', `KESTRUNE_RTT_STATS=${value}`);
  }
});

test('kestrune.node loaded only by worker threads stays loaded after they exit (its runtime threads keep running)', () => {
  const r = spawnSync(process.execPath, ['-e', `
    const { Worker } = require('node:worker_threads');
    const fs = require('node:fs');
    require(${JSON.stringify(require('./support/test_addon').addonPath)});
    let left = 2;
    for (let i = 0; i < 2; i++) {
      new Worker('require(${JSON.stringify(root)})', { eval: true }).on('exit', () => {
        if (--left > 0) return;
        setTimeout(() => process.stdout.write(String(fs.readFileSync('/proc/self/maps', 'utf8').includes('kestrune.node'))), 50);
      });
    }
  `], { encoding: 'utf8' });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(r.stdout, 'true');
});
