'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { startServer } = require('./support/http_server');

const { HttpClient, HttpResponse } = require(path.join(__dirname, '..', '..'));

// Answers by path: /echo returns what it received, /r/N redirects N times, /status/N
// answers with that status, /bytes/HEX with those bytes.
function hook(req) {
  if (req.path === '/echo') {
    return {
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ method: req.method, url: req.url, headers: req.headers, body: req.body.toString() }),
    };
  }
  const m = /^\/(r|status|bytes)\/(.*)$/.exec(req.path);
  if (!m) return undefined;
  if (m[1] === 'r') {
    const n = Number(m[2]);
    return n === 0 ? { body: 'landed' } : { status: 302, headers: { location: `/r/${n - 1}` } };
  }
  if (m[1] === 'status') return { status: Number(m[2]), body: '' };
  return { body: Buffer.from(m[2], 'hex') };
}

async function withServer(opts, fn) {
  const server = await startServer({ hook, ...opts });
  try {
    await fn(server);
  } finally {
    await server.close();
  }
}

async function echo(promise) {
  return (await promise).json();
}

test('create takes its options and defaults', async () => {
  await withServer({}, async (server) => {
    for (const options of [undefined, null, {}]) {
      const client = HttpClient.create(options);
      assert.ok(client instanceof HttpClient);
      await assert.rejects(client.get('relative'), (e) => {
        assert.match(e.message, /^backend error: request to relative failed: /);
        assert.strictEqual(e.code, 'GenericFailure');
        return true;
      });
      assert.strictEqual((await client.get(server.url('/r/0'))).status, 200);
    }
    const client = HttpClient.create({
      baseUrl: server.url('/'),
      extraHttpHeaders: [['a', '1'], ['b'], ['c', '2', 'x']],
      timeout: 5000,
    });
    const seen = await echo(client.get('echo', { headers: [['d', '4'], ['e'], ['f', '6', 'y']] }));
    assert.strictEqual(seen.headers.a, '1');
    assert.strictEqual(seen.headers.d, '4');
    for (const name of ['b', 'c', 'e', 'f']) assert.strictEqual(seen.headers[name], undefined, name);

    assert.throws(() => HttpClient.create({ baseUrl: null }), /on HttpClientOptions\.baseUrl$/);
    assert.throws(() => HttpClient.create({ timeout: 'x' }), /on HttpClientOptions\.timeout$/);
    assert.throws(() => new HttpClient(), /Class contains no `constructor`, can not new it!/);
    const detached = HttpClient.create;
    assert.throws(() => detached(), /Failed to create instance of class `create`/);
  });
});

test('every method sends its own verb, headers, parameters and body', async () => {
  await withServer({}, async (server) => {
    const client = HttpClient.create();
    for (const name of ['get', 'post', 'put', 'delete', 'patch']) {
      const seen = await echo(client[name](server.url('/echo?x=1'), { params: [['y', 'a b']], form: [['f', '1']] }));
      assert.strictEqual(seen.method, name.toUpperCase());
      assert.strictEqual(seen.url, '/echo?x=1&y=a+b');
      assert.strictEqual(seen.body, 'f=1');
      assert.strictEqual(seen.headers['content-type'], 'application/x-www-form-urlencoded');
    }
    const head = await client.head(server.url('/echo'));
    assert.strictEqual(server.requests.at(-1).method, 'HEAD');
    assert.strictEqual(head.body().length, 0);

    // fetch is a GET, even with a JSON body.
    const fetched = await echo(client.fetch(server.url('/echo'), { data: { k: [1, 'two'] } }));
    assert.deepStrictEqual([fetched.method, fetched.body, fetched.headers['content-type']],
      ['GET', '{"k":[1,"two"]}', 'application/json']);
    const nul = await echo(client.post(server.url('/echo'), { data: null }));
    assert.deepStrictEqual([nul.body, nul.headers['content-type']], ['null', 'application/json']);
    const emptyForm = await echo(client.post(server.url('/echo'), { form: [] }));
    assert.deepStrictEqual([emptyForm.body, emptyForm.headers['content-type']], ['', 'application/x-www-form-urlencoded']);
  });
});

test('argument errors throw at once and send nothing', async () => {
  await withServer({}, async (server) => {
    const client = HttpClient.create();
    const cases = [
      [() => client.get(123), { code: 'StringExpected' }],
      [() => client.get(server.url('/echo'), { headers: null }), / on FetchOptions\.headers$/],
      [() => client.post(server.url('/echo'), { timeout: 'soon' }), / on FetchOptions\.timeout$/],
      [() => client.get(server.url('/echo'), { maxRedirects: -1 }),
        { message: 'maxRedirects must not be negative on FetchOptions.maxRedirects', code: 'InvalidArg' }],
    ];
    for (const [call, expected] of cases) assert.throws(call, expected);
    assert.strictEqual(server.requests.length, 0);
  });
});

test('redirect limits, status checks, time-outs and dispose', async () => {
  await withServer({}, async (server) => {
    const client = HttpClient.create();
    const followed = await client.get(server.url('/r/2'));
    assert.strictEqual(followed.url, server.url('/r/0'));
    assert.strictEqual(followed.text(), 'landed');
    assert.strictEqual((await client.get(server.url('/r/2'), { maxRedirects: 0 })).status, 302);
    await assert.rejects(client.get(server.url('/r/2'), { maxRedirects: 1 }),
      { message: `backend error: request to ${server.url('/r/2')} failed: too many redirects (max 1)` });
    await assert.rejects(client.get(server.url('/status/404'), { failOnStatusCode: true }),
      { message: `backend error: GET ${server.url('/status/404')} failed: 404 Not Found` });

    const never = await startServer({ hook: () => new Promise(() => {}) });
    try {
      await assert.rejects(client.get(never.url('/'), { timeout: 100.9 }),
        { message: `backend error: request to ${never.url('/')} failed: timed out after 100 ms` });
    } finally {
      await never.close();
    }

    assert.strictEqual(client.dispose(), undefined);
    assert.strictEqual((await client.get(server.url('/r/0'))).status, 200);
  });
});

test('certificate checks are on unless ignoreHttpsErrors', async () => {
  await withServer({ tls: true }, async (server) => {
    await assert.rejects(HttpClient.create().get(server.url('/r/0')), /^Error: backend error: request to https:/);
    const r = await HttpClient.create({ ignoreHttpsErrors: true }).get(server.url('/r/0'));
    assert.strictEqual(r.text(), 'landed');
  });
});

test('HttpResponse reads status, body, text, json and headers', async () => {
  await withServer({}, async (server) => {
    const client = HttpClient.create();
    for (const [status, ok] of [[200, true], [299, true], [300, false], [304, false], [404, false]]) {
      const r = await client.get(server.url(`/status/${status}`), { maxRedirects: 0 });
      assert.ok(r instanceof HttpResponse);
      assert.strictEqual(r.status, status);
      assert.strictEqual(r.ok(), ok, String(status));
    }
    assert.strictEqual((await client.get(server.url('/status/404'))).statusText, 'Not Found');
    assert.strictEqual((await client.get(server.url('/status/599'))).statusText, 'Unknown');

    const bytes = await client.get(server.url('/bytes/c328'));
    const [a, b] = [bytes.body(), bytes.body()];
    assert.notStrictEqual(a, b);
    assert.ok(Buffer.isBuffer(a));
    assert.deepStrictEqual([...a], [0xc3, 0x28]);
    a[0] = 0;
    assert.strictEqual(bytes.body()[0], 0xc3);
    assert.throws(() => bytes.text(),
      { message: 'evaluation error: response body is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0' });

    const empty = await client.get(server.url('/bytes/'));
    assert.throws(() => empty.json(), /^Error: json error: .* at line 1 column 0$/);
    assert.strictEqual((await client.get(server.url('/bytes/3432'))).json(), 42);
    // Whole numbers a JavaScript number cannot hold exactly arrive as BigInts.
    server.route('/big', { body: '[9007199254740991,9007199254740993,-9007199254740993,18446744073709551615,1.5]' });
    assert.deepStrictEqual((await client.get(server.url('/big'))).json(),
      [9007199254740991, 9007199254740993n, -9007199254740993n, 18446744073709551615n, 1.5]);

    server.route('/cookies', { headers: { 'set-cookie': ['a=1', 'b=2'], 'x-bin': 'caf\u00e9' }, body: 'x' });
    const headers = (await client.get(server.url('/cookies'))).headers();
    assert.strictEqual(headers['set-cookie'], 'a=1\nb=2');
    assert.strictEqual(headers['x-bin'], '');
    assert.ok(Object.keys(headers).every((k) => k === k.toLowerCase()));
  });
});

// libcurl (and everything it pulls in) is opened by the first request, not when
// the add-on loads; libarchive only by the installer.
test('libcurl is loaded by the first request and libarchive not at all', () => {
  const { spawnSync } = require('node:child_process');
  const code = `
    const fs = require('node:fs');
    const http = require('node:http');
    const mapped = (name) => fs.readFileSync('/proc/self/maps', 'utf8').includes('/' + name);
    const { HttpClient } = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
    const seen = { curlAtLoad: mapped('libcurl.so'), archiveAtLoad: mapped('libarchive.so') };
    const server = http.createServer((q, r) => r.end('ok'));
    server.listen(0, '127.0.0.1', async () => {
      const response = await HttpClient.create({}).get('http://127.0.0.1:' + server.address().port + '/');
      seen.status = response.status;
      seen.curlAfterRequest = mapped('libcurl.so');
      seen.archiveAfterRequest = mapped('libarchive.so');
      server.close();
      process.stdout.write(JSON.stringify(seen));
    });`;
  const r = spawnSync(process.execPath, ['-e', code], { encoding: 'utf8', timeout: 60000 });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.deepStrictEqual(JSON.parse(r.stdout), {
    curlAtLoad: false, archiveAtLoad: false, status: 200, curlAfterRequest: true, archiveAfterRequest: false,
  });
});
