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

test('npm pack ships the add-on without debug information, and the package installs and loads', (t) => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-pack-'));
  t.after(() => fs.rmSync(work, { recursive: true, force: true }));
  const flags = ['--offline', '--no-audit', '--no-fund', '--loglevel=error'];
  const [packed] = JSON.parse(run('npm', ['pack', '--json', '--pack-destination', work, ...flags], root));
  // The stripped copy is made for the pack only.
  assert.strictEqual(fs.existsSync(path.join(root, 'dist')), false);
  assert.ok(packed.files.some((f) => f.path === 'dist/kestrune.node'), packed.files.map((f) => f.path).join());
  run('tar', ['-xzf', path.join(work, packed.filename), '-C', work], work);
  const shipped = path.join(work, 'package', 'dist', 'kestrune.node');
  const sections = run('readelf', ['-S', '-W', shipped], work);
  assert.ok(sections.includes('.text'), sections);
  assert.doesNotMatch(sections, /\.debug_/);
  assert.match(run('readelf', ['-S', '-W', path.join(root, 'build', 'kestrune.node')], work), /\.debug_info/);

  // Installed from the tarball: it loads the shipped add-on, and its package.json is reachable.
  const project = path.join(work, 'consumer');
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'consumer', private: true }));
  run('npm', ['install', path.join(work, packed.filename), ...flags, '--ignore-scripts'], project);
  const loaded = JSON.parse(run(process.execPath, ['-e', `
    const k = require('kestrune');
    process.stdout.write(JSON.stringify({ name: k.chromium().name(), version: require('kestrune/package.json').version }));
  `], project));
  assert.deepStrictEqual(loaded, { name: 'chromium', version: require(path.join(root, 'package.json')).version });
});

test('npm pack of a checkout whose add-on was never built fails and says to build first', (t) => {
  const copy = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-unbuilt-'));
  t.after(() => fs.rmSync(copy, { recursive: true, force: true }));
  for (const file of ['package.json', 'index.js', 'index.mjs', path.join('scripts', 'pack.js')]) {
    fs.mkdirSync(path.dirname(path.join(copy, file)), { recursive: true });
    fs.copyFileSync(path.join(root, file), path.join(copy, file));
  }
  const r = spawnSync('npm', ['pack', '--offline', '--loglevel=error', '--pack-destination', copy], { cwd: copy, encoding: 'utf8', timeout: 120000 });
  assert.notStrictEqual(r.status, 0, r.stdout);
  assert.match(r.stderr, /kestrune: cannot pack: the native add-on .*build\/kestrune\.node is not built\. Build it first/);
  assert.deepStrictEqual(fs.readdirSync(copy).filter((f) => f.endsWith('.tgz')), []);
});
