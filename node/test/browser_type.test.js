'use strict';
// Browser types: the free functions, launching over each transport, connecting to a
// running Chromium, and the persistent launch.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { browserExecutable, testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const k = require(path.join(__dirname, '..', '..'));

// The profile folders of the browsers this process started, by their prefix.
function launchedProfiles() {
  const found = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid !== process.pid) continue;
      const m = /--user-data-dir=\S*\/(kestrune-(?:pipe|raw)-)/.exec(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').replace(/\0/g, ' '));
      if (m) found.push(m[1]);
    } catch { /* ended meanwhile */ }
  }
  return found;
}

function tempFolder(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

test('firefox executablePath gives a set FIREFOX_PATH back unchanged', (t) => {
  const saved = process.env.FIREFOX_PATH;
  t.after(() => {
    if (saved === undefined) delete process.env.FIREFOX_PATH;
    else process.env.FIREFOX_PATH = saved;
  });
  for (const value of ['', '/no/such/firefox', ' relative name ', '/usr/bin/firefox-esr']) {
    process.env.FIREFOX_PATH = value;
    assert.strictEqual(k.firefox().executablePath(), value, JSON.stringify(value));
  }
  delete process.env.FIREFOX_PATH;
  const found = k.firefox().executablePath();
  assert.ok(found === null || (typeof found === 'string' && found !== ''), String(found));
});

test('a browser that ends during its start says why: its last lines of standard error join the error', async (t) => {
  const dir = tempFolder(t, 'kestrune-dying-browser-');
  // A browser that cannot start: it writes why, many lines before it, and exits.
  // (Named as Firefox's executable is: the Firefox launch checks the name.)
  const program = path.join(dir, 'firefox');
  fs.writeFileSync(program, '#!/bin/sh\n' +
    'i=0; while [ $i -lt 300 ]; do echo "noise line $i" >&2; i=$((i+1)); done\n' +
    'echo "proxy http://user:hunter2@127.0.0.1:3128" >&2\n' +
    'echo "[1:1:ERROR:ozone_platform_x11.cc(240)] Missing X server or \\$DISPLAY" >&2\n' +
    'exit 1\n', { mode: 0o755 });
  for (const type of ['chromium', 'firefox']) {
    const error = await k[type]().launch({ executablePath: program, headless: false, timeout: 60000 })
      .then(() => assert.fail(`${type}: launched`), (e) => e);
    const message = error.message;
    // The usual text first, then the browser's own last lines, bounded.
    const expected = type === 'chromium' ? /^TargetClosedError: .*CDP transport closed/ : /Firefox exited during startup with status: exit status: 1/;
    assert.match(message, expected, `${type}: ${message}`);
    assert.match(message, /\nBrowser output \(standard error, last lines\):\n/, `${type}: ${message}`);
    assert.ok(message.endsWith('Missing X server or $DISPLAY'), `${type}: ${message}`);
    assert.ok(message.includes('noise line 299'), `${type}: ${message}`);
    assert.ok(!message.includes('noise line 1\n'), `${type}: ${message}`);
    assert.ok(message.length < 6000, `${type}: ${message.length} characters`);
    assert.ok(!message.includes('hunter2') && message.includes('http://user:***@127.0.0.1:3128'), `${type}: ${message}`);
  }
});

test('browser types: names, executables, transport options and argument errors', async () => {
  assert.deepStrictEqual([k.chromium().name(), k.firefox(1, 2).name(), k.webkit().name()], ['chromium', 'firefox', 'webkit']);
  assert.strictEqual(typeof k.chromium().executablePath(), 'string');
  assert.strictEqual(k.webkit().executablePath(), null);
  assert.notStrictEqual(k.chromium({ transport: 'ws' }), k.chromium({ transport: 'ws' }));
  assert.throws(() => k.chromium({ transport: 5 }), { message: /on BrowserTypeOptions\.transport$/ });
  assert.throws(() => k.chromium().connect(), { message: /into string/ });
  assert.throws(() => k.chromium().launch({ headless: 1 }), { message: /on LaunchOptions\.headless$/ });
  assert.throws(() => k.chromium().launchPersistentContext('/tmp/x', { headless: 1 }), { message: / on LaunchOptions\.headless$/ });
  assert.throws(() => k.chromium().launchPersistentContext('/tmp/x', { viewport: 5 }),
    { message: /^Missing field `width` on NapiBrowserContextOptions\.viewport$/ });
  for (const [type, engine] of [[k.firefox(), 'firefox'], [k.webkit(), 'webkit']]) {
    await assert.rejects(type.connectOverCdp('http://127.0.0.1:1'), {
      message: `unsupported operation: connectOverCDP is only supported for Chromium (${engine} cannot use the Chrome DevTools Protocol)`,
    });
  }
});

test('connecting: headers join the endpoint request and the handshake; the time-out bounds the connection', async (t) => {
  const http = require('node:http');
  const net = require('node:net');
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push([req.url, req.headers['x-a']]);
    res.end(JSON.stringify({ webSocketDebuggerUrl: `ws://127.0.0.1:${server.address().port}/devtools/browser/x` }));
  });
  server.on('upgrade', (req, socket) => {
    seen.push([req.url, req.headers['x-a']]);
    socket.destroy();
  });
  // Takes connections and never answers.
  const held = new Set();
  const silent = net.createServer((socket) => held.add(socket));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  t.after(async () => {
    for (const socket of held) socket.destroy();
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
    await new Promise((resolve) => silent.close(resolve));
  });
  const origin = `http://127.0.0.1:${server.address().port}`;
  const silentOrigin = `http://127.0.0.1:${silent.address().port}`;

  await assert.rejects(k.chromium().connectOverCdp(origin, { headers: { 'x-a': 'one' } }), /WebSocket connect/);
  assert.deepStrictEqual(seen, [['/json/version', 'one'], ['/devtools/browser/x', 'one']]);

  const cases = [
    [{ headers: { 'x-a': 'a\r\nx-b: c' } }, 'invalid argument "headers": header "x-a" holds a CR, LF or NUL character'],
    [{ headers: { 'x\n': 'a' } }, 'invalid argument "headers": header "x\\n" holds a CR, LF or NUL character'],
    [{ timeout: 300 }, `TimeoutError: Timeout 300ms exceeded while connecting to ${silentOrigin}`],
  ];
  for (const [options, message] of cases) {
    await assert.rejects(k.chromium().connect(silentOrigin, options), { message }, JSON.stringify(options));
  }
  assert.strictEqual(seen.length, 2);
  assert.strictEqual(held.size, 1);
});

// The transport choice, connectOverCdp and connect to a running browser speak CDP:
// Chromium only.
for (const browser of testBrowsers(['chromium'])) {
  test(`${browser}: the transport option picks the pipe unless it says "ws"`, async () => {
    const cases = [[undefined, 'kestrune-pipe-'], [null, 'kestrune-pipe-'], [{}, 'kestrune-pipe-'],
      [{ transport: 'PIPE' }, 'kestrune-pipe-'], [{ transport: 'ws' }, 'kestrune-raw-']];
    for (const [options, profile] of cases) {
      const b = await k.chromium(options).launch();
      try {
        assert.deepStrictEqual(launchedProfiles(), [profile], JSON.stringify(options));
        assert.match(b.version, /Chrom/);
      } finally {
        await b.close();
      }
    }
  });

  // A Chromium started by the test with a debugging port: its port and the means to kill its
  // whole process group (renderers outlive a killed main process and keep writing into the
  // profile, so the folder goes once none of the group is left).
  async function testChromium(t, startUrl = 'about:blank') {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-cdp-test-'));
    const child = spawn(browserExecutable('chromium').path, [
      '--headless', '--no-sandbox', '--remote-debugging-port=0', `--user-data-dir=${profile}`, '--no-first-run',
      '--disable-background-networking', '--disable-component-update', startUrl,
    ], { stdio: 'ignore', detached: true });
    let ended = false;
    const exited = new Promise((resolve) => child.once('exit', () => { ended = true; resolve(); }));
    const kill = async () => {
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* already gone */ }
      await exited;
      for (const end = Date.now() + 5000; Date.now() < end;) {
        try { process.kill(-child.pid, 0); } catch { break; }
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    };
    t.after(async () => {
      await kill();
      fs.rmSync(profile, { recursive: true, force: true, maxRetries: 5, retryDelay: 50 });
    });
    const portFile = path.join(profile, 'DevToolsActivePort');
    while (!fs.existsSync(portFile) || !fs.readFileSync(portFile, 'utf8').includes('\n')) {
      assert.strictEqual(ended, false, 'the test browser ended before it listened');
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    return { port: fs.readFileSync(portFile, 'utf8').split('\n')[0], kill };
  }

  test(`${browser}: connectOverCdp reaches a Chromium this test started and opens a page in it`, async (t) => {
    const { port } = await testChromium(t);
    const b = await k.chromium().connectOverCdp(`http://127.0.0.1:${port}`, { headers: { 'x-a': 'b' }, timeout: 60000 });
    const page = await b.newPage();
    assert.strictEqual(await page.evaluate('1 + 1'), 2);
    assert.strictEqual(b.isConnected(), true);
    await b.close();
    assert.strictEqual(b.isConnected(), false);
  });

  test(`${browser}: connectOverCdp adopts the page the browser already shows, frames and all`, async (t) => {
    const server = await startServer({
      routes: {
        '/shown': { body: '' },
        '/remote': { body: '<p>remote</p><img src="/remote-shown">' },
        '/remote-shown': { body: '' },
      },
    });
    t.after(() => server.close());
    // Beside a frame of its own document, one from another site, which Chromium runs in a
    // process of its own.
    const remote = `http://localhost:${server.port}/remote`;
    server.route('/open', {
      body: `<title>open</title><iframe name="child" srcdoc="<p>inner</p>"></iframe><iframe name="remote" src="${remote}"></iframe><img src="/shown">`,
    });
    const url = server.url('/open');
    const { port } = await testChromium(t, url);
    // Connect once the browser shows the page and its frames: each document asked for its image at its end.
    const asked = (p) => server.requests.some((r) => r.path === p);
    while (!asked('/shown') || !asked('/remote-shown')) await new Promise((resolve) => setTimeout(resolve, 50));
    const b = await k.chromium().connectOverCdp(`http://127.0.0.1:${port}`);
    t.after(() => b.close());
    const page = (await b.defaultContext().pages()).find((p) => p.url() === url);
    assert.ok(page, 'the open page is adopted with its URL');
    assert.strictEqual(await page.evaluate('document.title'), 'open');
    assert.strictEqual(page.mainFrame().url(), url);
    assert.deepStrictEqual(page.frames().map((f) => f.name()).filter((n) => n !== 'remote'), ['', 'child']);
    assert.strictEqual(await page.frame('child').evaluate('document.body.textContent'), 'inner');
  });

  test(`${browser}: a connection that ends by itself reads disconnected and ends context waits`, async (t) => {
    const { port, kill } = await testChromium(t);
    const b = await k.chromium().connect(`http://127.0.0.1:${port}`);
    const context = b.defaultContext();
    // The wait ends once the connection's end is noticed, which turns the flag first.
    const waiting = assert.rejects(context.waitForEvent('weberror', 60000), /context event/);
    assert.strictEqual(b.isConnected(), true);
    await kill();
    await waiting;
    assert.strictEqual(b.isConnected(), false);
    assert.strictEqual(context.isClosed(), true);
    await b.close();
  });

}

for (const browser of testBrowsers()) {
  test(`${browser}: a persistent context keeps its cookies across launches and its close ends the browser`, async (t) => {
    const dir = tempFolder(t, 'kestrune-persistent-');
    const first = await k[browser]().launchPersistentContext(dir, { headless: true, locale: 'de-DE' });
    const firstBrowser = first.browser();
    assert.strictEqual(first.name, 'default');
    const page = await first.newPage();
    assert.strictEqual(await page.evaluate('navigator.language'), 'de-DE');
    const expires = Math.floor(Date.now() / 1000) + 3600;
    await first.addCookies([{ name: 'kept', value: 'yes', domain: 'example.test', path: '/', secure: false, httpOnly: false, expires }]);
    await first.close();
    assert.strictEqual(firstBrowser.isConnected(), false);
    assert.deepStrictEqual(launchedProfiles(), []);

    const second = await k[browser]().launchPersistentContext(dir);
    try {
      await second.newPage();
      const cookies = await second.cookies();
      assert.deepStrictEqual(cookies.filter((c) => c.name === 'kept').map((c) => [c.value, c.domain]), [['yes', 'example.test']]);
    } finally {
      await second.close();
    }
  });
}

for (const browser of testBrowsers()) {
  test(`${browser}: a persistent context loads a self-signed https page only when it ignores HTTPS errors`, async (t) => {
    const server = await startServer({ tls: true, routes: { '/': { body: '<title>secure</title>' } } });
    t.after(() => server.close());
    for (const ignoreHttpsErrors of [true, false]) {
      const dir = tempFolder(t, 'kestrune-persistent-');
      const context = await k[browser]().launchPersistentContext(dir, { headless: true, ignoreHttpsErrors });
      try {
        const page = await context.newPage();
        const loaded = await page.goto(server.url('/')).then(() => page.title(), (error) => error);
        if (ignoreHttpsErrors) assert.strictEqual(loaded, 'secure');
        else assert.ok(loaded instanceof Error, `the page loaded without ignoreHttpsErrors: ${loaded}`);
      } finally {
        await context.close();
      }
    }
  });
}
