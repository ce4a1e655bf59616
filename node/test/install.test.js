'use strict';
// The install functions against loopback services: archives made here with the
// system's zip and tar, the browsers folder in a temporary folder.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, execFile } = require('node:child_process');
const { startServer } = require('./support/http_server');

const root = path.join(__dirname, '..', '..');
const k = require(root);

const CFT_LIST = '/chrome-for-testing/last-known-good-versions-with-downloads.json';
const names = [
  'installFirefox', 'installChromium', 'installSystemDeps', 'getBrowserCacheDir', 'findInstalledFirefox',
  'findInstalledChromium', 'installChromiumWithDeps', 'findInstalledHeadlessShell', 'installChromiumHeadlessShell',
];

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-install-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Packs `files` ({relative path: [content, mode]}) with the given command line.
function pack(dir, files, command, ext) {
  const src = fs.mkdtempSync(path.join(dir, 'src-'));
  for (const [rel, [content, mode]] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(src, rel)), { recursive: true });
    fs.writeFileSync(path.join(src, rel), content, { mode });
  }
  const out = path.join(dir, `archive-${Math.random().toString(36).slice(2)}${ext}`);
  execFileSync(command[0], [...command.slice(1), out, ...Object.keys(files).map((f) => f.split('/')[0])], { cwd: src });
  const bytes = fs.readFileSync(out);
  fs.rmSync(src, { recursive: true, force: true });
  fs.rmSync(out, { force: true });
  return bytes;
}

// Sets the variables for one test, restoring them afterwards.
function withEnv(t, vars) {
  const old = {};
  for (const [key, value] of Object.entries(vars)) {
    old[key] = process.env[key];
    process.env[key] = value;
  }
  t.after(() => {
    for (const [key, value] of Object.entries(old)) {
      if (value === undefined) delete process.env[key];
      else process.env[key] = value;
    }
  });
}

async function services(t, dir) {
  const version = '131.0.6778.85';
  const ff = '135.0';
  const chromeZip = pack(dir, { 'chrome-linux64/chrome': ['#!/bin/sh\n', 0o644] }, ['zip', '-qr'], '.zip');
  const shellZip = pack(dir, {
    'chrome-headless-shell-linux64/chrome-headless-shell': ['#!/bin/sh\n', 0o644],
  }, ['zip', '-qr'], '.zip');
  const firefoxTar = pack(dir, { 'firefox/firefox': ['#!/bin/sh\n', 0o755] }, ['tar', '-cJf'], '.tar.xz');
  const server = await startServer({});
  t.after(() => server.close());
  server.route(CFT_LIST, {
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({
      channels: {
        Stable: {
          version,
          downloads: {
            chrome: [{ platform: 'linux64', url: server.url('/chrome.zip') }],
            'chrome-headless-shell': [{ platform: 'linux64', url: server.url('/shell.zip') }],
          },
        },
      },
    }),
  });
  server.route('/chrome.zip', { body: chromeZip });
  server.route('/shell.zip', { body: shellZip });
  server.route('/1.0/firefox_versions.json', { body: JSON.stringify({ LATEST_FIREFOX_VERSION: ff }) });
  server.route(`/pub/firefox/releases/${ff}/linux-x86_64/en-US/firefox-${ff}.tar.xz`, { body: firefoxTar });
  return { server, version, ff };
}

test('the nine install functions are exported in their order', () => {
  const keys = Object.keys(k).filter((n) => names.includes(n));
  assert.deepStrictEqual(keys, names);
  for (const n of names) assert.strictEqual(typeof k[n], 'function', n);
});

test('getBrowserCacheDir follows KESTRUNE_BROWSERS_PATH at every call', (t) => {
  const dir = tempDir(t);
  withEnv(t, { KESTRUNE_BROWSERS_PATH: path.join(dir, 'one') });
  assert.strictEqual(k.getBrowserCacheDir(), path.join(dir, 'one'));
  process.env.KESTRUNE_BROWSERS_PATH = path.join(dir, 'two');
  assert.strictEqual(k.getBrowserCacheDir('ignored'), path.join(dir, 'two'));
  assert.strictEqual(fs.existsSync(path.join(dir, 'two')), false);  // nothing is created
});

test('installs find nothing first, then the paths the promises gave', async (t) => {
  const dir = tempDir(t);
  const browsers = path.join(dir, 'browsers');
  const { server, version, ff } = await services(t, dir);
  withEnv(t, {
    KESTRUNE_BROWSERS_PATH: browsers,
    KESTRUNE_CFT_BASE_URL: server.origin,
    KESTRUNE_FIREFOX_VERSIONS_BASE_URL: server.origin,
    KESTRUNE_FIREFOX_ARCHIVE_BASE_URL: server.origin,
  });
  assert.strictEqual(k.findInstalledFirefox(), null);
  assert.strictEqual(k.findInstalledChromium(), null);
  assert.strictEqual(k.findInstalledHeadlessShell(), null);

  // Two installs of one build take turns: one download, the same path for both.
  const [firefox, chromium, shell, chromiumAgain] = await Promise.all([
    k.installFirefox('ignored', { any: 1 }),
    k.installChromium(),
    k.installChromiumHeadlessShell(),
    k.installChromium(),
  ]);
  assert.strictEqual(chromiumAgain, chromium);
  assert.strictEqual(server.requests.filter((r) => r.path === '/chrome.zip').length, 1);
  assert.strictEqual(firefox, path.join(browsers, `firefox-${ff}`, 'firefox', 'firefox'));
  assert.strictEqual(chromium, path.join(browsers, `chromium-${version}`, 'chrome-linux64', 'chrome'));
  assert.strictEqual(shell, path.join(browsers, `chromium-headless-shell-${version}`,
    'chrome-headless-shell-linux64', 'chrome-headless-shell'));
  assert.strictEqual(k.findInstalledFirefox(), firefox);
  assert.strictEqual(k.findInstalledChromium(), chromium);
  assert.strictEqual(k.findInstalledHeadlessShell(), shell);
  assert.strictEqual(fs.statSync(chromium).mode & 0o777, 0o755);

  // Installed: the list again, nothing else.
  const before = server.requests.length;
  assert.strictEqual(await k.installChromium(), chromium);
  assert.deepStrictEqual(server.requests.slice(before).map((r) => r.path), [CFT_LIST]);
});

test('install failures reject with the kind prefix and the installer text', async (t) => {
  const dir = tempDir(t);
  const server = await startServer({});
  t.after(() => server.close());
  withEnv(t, {
    KESTRUNE_BROWSERS_PATH: path.join(dir, 'browsers'),
    KESTRUNE_CFT_BASE_URL: server.origin,
    KESTRUNE_FIREFOX_VERSIONS_BASE_URL: 'http://localhost:1',
  });
  server.route(CFT_LIST, { status: 404, body: '<html>Not Found</html>' });
  await assert.rejects(k.installChromium(), {
    message: `backend error: failed to fetch Chrome for Testing versions: ${server.origin}${CFT_LIST} answered with HTTP status 404`,
  });
  await assert.rejects(k.installFirefox(), (e) => {
    assert.match(e.message, /^backend error: failed to fetch Firefox versions: refused http:\/\/localhost:1\//);
    return true;
  });
});

// Never as root: the package manager would really run. As an ordinary user the
// commands go through sudo, which fails without a terminal (or is missing).
test('a failing package step rejects both promises and starts no download', { skip: process.getuid?.() !== 0 && 'needs root to drop to an ordinary user' }, async (t) => {
  const dir = tempDir(t);
  fs.chmodSync(dir, 0o777);
  const server = await startServer({});
  t.after(() => server.close());
  const script = `
    const k = require(${JSON.stringify(root)});
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ error: e.message }));
    Promise.all([settle(k.installSystemDeps()), settle(k.installChromiumWithDeps())])
      .then((r) => process.stdout.write(JSON.stringify(r)));
  `;
  const out = await new Promise((resolve, reject) => {
    execFile(process.execPath, ['-e', script], {
      uid: 65534, gid: 65534, cwd: dir,
      env: { PATH: process.env.PATH, HOME: dir, KESTRUNE_BROWSERS_PATH: path.join(dir, 'browsers'),
        KESTRUNE_CFT_BASE_URL: server.origin },
    }, (err, stdout, stderr) => (err ? reject(new Error(`${err.message}\n${stderr}`)) : resolve(stdout)));
  });
  const [deps, withDeps] = JSON.parse(out);
  assert.ok(deps.error, JSON.stringify(deps));
  assert.match(deps.error, /^(backend error: apt-get exited with code: \d+|io error: No such file or directory \(os error 2\))$/);
  assert.strictEqual(withDeps.error, deps.error);
  assert.deepStrictEqual(server.requests, []);
});
