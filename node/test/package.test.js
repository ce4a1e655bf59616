'use strict';
// The package as another project loads it: installed from this checkout into a
// folder of its own, through `require` and through an ES module `import`; and
// what `npm pack` would ship.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..', '..');
const NPM_FLAGS = ['--offline', '--no-audit', '--no-fund', '--ignore-scripts', '--loglevel=error'];

function run(command, args, cwd) {
  const r = spawnSync(command, args, { cwd, encoding: 'utf8', timeout: 120000 });
  assert.strictEqual(r.status, 0, `${command} ${args.join(' ')}\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}

test('another project installs the checkout and loads it by require and by import', (t) => {
  const project = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-package-'));
  t.after(() => fs.rmSync(project, { recursive: true, force: true }));
  fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'consumer', private: true }));
  run('npm', ['install', root, ...NPM_FLAGS], project);

  const required = JSON.parse(run(process.execPath, ['-e', `
    const k = require('kestrune');
    process.stdout.write(JSON.stringify({ names: Object.keys(k), chromium: k.chromium().name() }));
  `], project));
  assert.strictEqual(required.chromium, 'chromium');
  assert.ok(required.names.includes('Page'), required.names.join());

  const imported = JSON.parse(run(process.execPath, ['--input-type=module', '-e', `
    import { chromium, firefox, webkit } from 'kestrune';
    import kestrune, * as all from 'kestrune';
    import { createRequire } from 'node:module';
    const required = createRequire(process.cwd() + '/')('kestrune');
    process.stdout.write(JSON.stringify({
      types: [chromium().name(), firefox().name(), webkit().name()],
      names: Object.keys(all).filter((n) => n !== 'default'),
      sameAddon: kestrune === required && all.Page === required.Page,
    }));
  `], project));
  assert.deepStrictEqual(imported.types, ['chromium', 'firefox', 'webkit']);
  // Every name of the add-on, and nothing else, is a named export.
  assert.deepStrictEqual([...imported.names].sort(), [...required.names].sort());
  assert.strictEqual(imported.sameAddon, true);
});

test('the packed package holds no tests, benchmarks or CI scripts', () => {
  const [packed] = JSON.parse(run('npm', ['pack', '--dry-run', '--json', ...NPM_FLAGS], root));
  const files = packed.files.map((f) => f.path);
  for (const needed of ['package.json', 'index.js', 'index.mjs']) assert.ok(files.includes(needed), files.join());
  const unwanted = files.filter((f) => /(^|\/)(tests?|bench|\.ci|scripts|examples)(\/|$)|_test\.|\.test\.|kestrune_test\.node$/.test(f));
  assert.deepStrictEqual(unwanted, []);
});
