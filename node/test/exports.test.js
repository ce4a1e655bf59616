'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.join(__dirname, '..', '..');

test('kestrune exports only what is built, in its fixed order', () => {
  const k = require(root);
  assert.deepStrictEqual(Object.keys(k), ['dumpRttStats']);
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
