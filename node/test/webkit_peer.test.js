'use strict';
// WebKit through JavaScript, against the scripted WebKit peer
// (core/tests/fixtures/webkit_peer.js) started as the WebKit build: no WebKit
// with its automation domain can be installed here. The peer plays the
// messages of several sources in the order a run asks for.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');
const k = require(root);
const PEER = path.join(root, 'core', 'tests', 'fixtures', 'webkit_peer.js');

// One request on the peer's control socket; its answer.
function control(dir, request) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(path.join(dir, 'control.sock'));
    let buffer = '';
    socket.on('data', (chunk) => {
      buffer += chunk;
      const nl = buffer.indexOf('\n');
      if (nl < 0) return;
      socket.end();
      const answer = JSON.parse(buffer.slice(0, nl));
      if (answer.ok) resolve(answer); else reject(new Error(`peer control: ${answer.error}`));
    });
    socket.on('error', reject);
    socket.write(`${JSON.stringify(request)}\n`);
  });
}

function peerLog(dir) {
  return fs.readFileSync(path.join(dir, 'log.jsonl'), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// A browser launched on a peer of its own (by `launch`, given the WebKit
// type), closed and cleaned up at the end.
async function launchPeer(t, launch = (type) => type.launch()) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-webkit-peer-'));
  const saved = { program: process.env.KESTRUNE_WEBKIT, dir: process.env.KESTRUNE_WEBKIT_PEER_DIR };
  process.env.KESTRUNE_WEBKIT = PEER;
  process.env.KESTRUNE_WEBKIT_PEER_DIR = dir;
  let browser;
  try {
    browser = await launch(k.webkit());
  } finally {
    for (const [name, value] of [['KESTRUNE_WEBKIT', saved.program], ['KESTRUNE_WEBKIT_PEER_DIR', saved.dir]]) {
      if (value === undefined) delete process.env[name]; else process.env[name] = value;
    }
  }
  t.after(async () => {
    await browser.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return { browser, dir };
}

const CONSOLE = { to: 'target', method: 'Console.messageAdded',
                  params: { message: { source: 'console-api', level: 'log', text: 'hi' } } };
const DIALOG = { to: 'proxy', method: 'Dialog.javascriptDialogOpening', params: { type: 'alert', message: 'hey' } };
const PAIRS = 100;

for (const order of ['written', 'reversed', 'together']) {
  for (const [name, pair] of [['console then dialog', [CONSOLE, DIALOG]], ['dialog then console', [DIALOG, CONSOLE]]]) {
    test(`webkit peer, ${order}: ${PAIRS} pairs of ${name} deliver every console message and dialog`, async (t) => {
      const { browser, dir } = await launchPeer(t);
      const page = await browser.newPage();
      let consoles = 0;
      let dialogs = 0;
      const all = new Promise((resolve) => {
        const check = () => { if (consoles === PAIRS && dialogs === PAIRS) resolve(); };
        page.on('console', (message) => {
          assert.strictEqual(message.text, 'hi');
          consoles++;
          check();
        });
        page.on('dialog', (dialog) => {
          dialogs++;
          check();
          return dialog.dismiss();
        });
      });
      await control(dir, { op: 'order', order });
      await control(dir, { op: 'play', events: pair, times: PAIRS });
      const timer = new Promise((_, reject) => {
        const id = setTimeout(() => reject(new Error(`${consoles} console messages and ${dialogs} dialogs arrived`)), 20000);
        all.finally(() => clearTimeout(id));
      });
      await Promise.race([all, timer]);
      assert.deepStrictEqual({ consoles, dialogs }, { consoles: PAIRS, dialogs: PAIRS });
      const violations = peerLog(dir).filter((e) => e.violation);
      assert.deepStrictEqual(violations, []);
    });
  }
}

test('webkit peer: emulateMedia({media: null}) sends the empty media type', async (t) => {
  const { browser, dir } = await launchPeer(t);
  const page = await browser.newPage();
  await page.emulateMedia({ media: 'print' });
  await page.emulateMedia({ media: null });
  const sent = peerLog(dir).filter((e) => e.command && e.command.method === 'Page.setEmulatedMedia').map((e) => e.command.params);
  assert.deepStrictEqual(sent, [{ media: 'print' }, { media: '' }]);
});

test('webkit peer: a killed browser ends the calls waiting on its page at once', async (t) => {
  const { browser, dir } = await launchPeer(t);
  const page = await browser.newPage();
  const { pid } = await control(dir, { op: 'state' });
  await control(dir, { op: 'stall', method: 'Runtime.evaluate' });
  const since = { at: 0 };
  const outcome = (promise) => promise.then(() => ({ late: Date.now() - since.at }),
    (error) => ({ error, late: Date.now() - since.at }));
  const calls = [
    ["page.waitForEvent('popup')", outcome(page.waitForEvent('popup', 30000)),
      /^TargetClosedError: Target page, context or browser has been closed/],
    // A command that fails because its browser went fails as the page's end.
    ['page.evaluate', outcome(page.evaluate('1')), /^TargetClosedError: Target page, context or browser has been closed/],
  ];
  since.at = Date.now();
  process.kill(pid, 'SIGKILL');
  for (const [name, settled, message] of calls) {
    const r = await settled;
    assert.ok(r.error, `${name} resolved after the browser was killed`);
    assert.match(r.error.message, message, name);
    // Generous: the event wait used to last its whole time-out.
    assert.ok(r.late < 5000, `${name} rejected ${r.late} ms after the kill`);
  }
});

test('webkit peer: Response.status saturates at the ends of the 32-bit range', async (t) => {
  const { browser, dir } = await launchPeer(t);
  const page = await browser.newPage();
  const cases = [
    [200, 200],
    [2147483647, 2147483647],
    [2147483648, 2147483647],
    [9007199254740991, 2147483647],
    [-2147483648, -2147483648],
    [-2147483649, -2147483648],
  ];
  const seen = [];
  for (const [i, [status]] of cases.entries()) {
    const requestId = `status-${i}`;
    const url = `http://127.0.0.1/status/${i}`;
    const response = page.waitForResponse(url, 10000);
    await control(dir, { op: 'emit', to: 'target', method: 'Network.requestWillBeSent',
      params: { requestId, loaderId: 'L-status', type: 'XHR', request: { url, method: 'GET', headers: {} }, timestamp: 1 } });
    await control(dir, { op: 'emit', to: 'target', method: 'Network.responseReceived',
      params: { requestId, loaderId: 'L-status', type: 'XHR',
        response: { url, status, statusText: 'X', headers: {}, mimeType: 'text/plain' } } });
    seen.push((await response).status());
  }
  assert.deepStrictEqual(seen, cases.map(([, want]) => want));
});

test('webkit peer: a launch passes the caller\'s headless, args and profile folder to the launcher', async (t) => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-webkit-profile-'));
  t.after(() => fs.rmSync(profile, { recursive: true, force: true }));
  const cases = [
    ['launch()', (type) => type.launch(), ['--inspector-pipe', '--headless', '--no-startup-window']],
    ['headless: false', (type) => type.launch({ headless: false }), ['--inspector-pipe', '--no-startup-window']],
    ['args', (type) => type.launch({ args: ['--one', '--two=2'] }),
      ['--inspector-pipe', '--headless', '--no-startup-window', '--one', '--two=2']],
    ['launchPersistentContext', (type) => type.launchPersistentContext(profile, { args: ['--x'] }),
      ['--inspector-pipe', '--headless', `--user-data-dir=${profile}`, '--x']],
  ];
  for (const [name, launch, argv] of cases) {
    await t.test(name, async (t2) => {
      const { dir } = await launchPeer(t2, launch);
      assert.deepStrictEqual(peerLog(dir).find((entry) => entry.argv).argv, argv);
    });
  }
  // The launcher script of a WebKit build is what starts; no other program can.
  for (const launch of [(type) => type.launch({ executablePath: '/usr/bin/true' }),
    (type) => type.launchPersistentContext(profile, { executablePath: '/usr/bin/true' })]) {
    await assert.rejects(launch(k.webkit()), { message: /^invalid argument "executablePath": a WebKit launch starts/ });
  }
});
