'use strict';
// Run by `npm pack` / `npm publish` around packing ("prepack", "postpack").
// The package ships the add-on the checkout built, without its debug
// information, as dist/kestrune.node; the build the tests use keeps it.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..');
const built = path.join(root, 'build', 'kestrune.node');
const shipped = path.join(root, 'dist', 'kestrune.node');

function fail(message) {
  process.stderr.write(`kestrune: ${message}\n`);
  process.exit(1);
}

const step = process.argv[2];
if (step === 'prepack') {
  if (!fs.existsSync(built)) {
    fail(`cannot pack: the native add-on ${built} is not built. Build it first, from ${root}:\n` +
      '  npm ci\n' +
      '  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo\n' +
      '  cmake --build build');
  }
  fs.rmSync(path.dirname(shipped), { recursive: true, force: true });
  fs.mkdirSync(path.dirname(shipped), { recursive: true });
  const strip = spawnSync('objcopy', ['--strip-debug', built, shipped], { encoding: 'utf8' });
  if (strip.error || strip.status !== 0) {
    fs.rmSync(path.dirname(shipped), { recursive: true, force: true });
    fail(`cannot pack: objcopy --strip-debug ${built} failed: ${strip.error ? strip.error.message : strip.stderr.trim()}`);
  }
} else if (step === 'postpack') {
  fs.rmSync(path.dirname(shipped), { recursive: true, force: true });
} else {
  fail(`scripts/pack.js: unknown step ${JSON.stringify(step)} (prepack or postpack)`);
}
