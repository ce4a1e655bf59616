'use strict';
// What a page reports reads the same on every browser: request bodies (routed or
// not), timing, sizes and protocol, repeated headers, console texts, a continue with
// its own headers, the text snapshot's first line, the full-page screenshot's
// width, and the errors of a closed browser and of a thrown page error.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');
const { decodePng } = require('./support/png');

const k = require(path.join(__dirname, '..', '..'));

for (const browser of testBrowsers()) {
  test(`${browser}: page records`, async (t) => {
    const heads = new Map();  // url → the size of the response head the server wrote
    const server = await startServer({
      hook: (req, res) => {
        if (!req.path.startsWith('/sized/')) return undefined;
        const body = Buffer.alloc(Number(req.path.slice('/sized/'.length)), 'b');
        res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length });
        heads.set(req.url, Buffer.byteLength(res._header));
        res.end(body);
        return undefined;
      },
      routes: {
        '/': { body: '<title>records</title>' },
        '/data': { body: 'server', headers: { 'content-type': 'text/plain' } },
        '/twice': { body: 'twice', headers: { 'set-cookie': ['a=1', 'b=2'], 'x-twice': ['1', '2'] } },
        '/tall': { body: '<!DOCTYPE html><body style="margin:0"><div style="height:3000px">tall</div></body>' },
      },
    });
    const b = await k[browser]().launch();
    t.after(async () => {
      await b.close();
      await server.close();
    });
    const context = b.newContext();
    const page = await context.newPage();
    await page.goto(server.url('/'));

    await t.test('request bodies, routed or not', async () => {
      const cases = [
        ['text', 'x=1', 'text/plain', 'x=1'],
        ['JSON', '{"b":[1,2],"a":null}', 'application/json', { a: null, b: [1, 2] }],
        ['form', 'a=1+2&b=%41', 'application/x-www-form-urlencoded', { a: '1 2', b: 'A' }],
      ];
      for (const [what, body, type, expected] of cases) {
        const script = `fetch('/data', { method: 'POST', body: ${JSON.stringify(body)}, `
          + `headers: { 'Content-Type': ${JSON.stringify(type)} } }).then((r) => r.text())`;
        // Not routed: the page's request event.
        const seen = page.waitForRequest('**/data');
        assert.strictEqual(await page.evaluate(script), 'server', what);
        const request = await seen;
        assert.strictEqual(request.postData(), body, what);
        assert.deepStrictEqual(type === 'text/plain' ? request.postData() : request.postDataJSON(), expected, what);
        assert.deepStrictEqual(request.postDataBuffer(), Buffer.from(body), what);

        // Routed: the route's own reads and its request's.
        let routed = null;
        await page.route('**/data', (route) => {
          routed = { postData: route.postData, requestPostData: route.request().postData(), type: route.resourceType };
          route.continue();
        });
        try {
          assert.strictEqual(await page.evaluate(script), 'server', what);
        } finally {
          await page.unroute('**/data');
        }
        assert.deepStrictEqual(routed, { postData: body, requestPostData: body, type: routed.type }, what);
        assert.match(routed.type, /^(Fetch|XHR)$/, what);
      }
      // A request without a body has none.
      const seen = page.waitForRequest('**/data');
      await page.evaluate(`fetch('/data').then((r) => r.text())`);
      assert.strictEqual((await seen).postData(), null);
    });

    await t.test('request body bytes are those the server received', async () => {
      const crypto = require('node:crypto');
      const utf8 = (buffer) => {
        try {
          return new TextDecoder('utf-8', { fatal: true }).decode(buffer);
        } catch {
          return null;
        }
      };
      const bodies = [
        ['ASCII', Buffer.from('plain=text&n=1')],
        ['UTF-8', Buffer.from('h\u00e9llo \u2713 \u{1F600}')],
        ['FF FE 41', Buffer.from([0xff, 0xfe, 0x41])],
        ['256 random bytes', Buffer.concat([Buffer.from([0xff]), crypto.randomBytes(255)])],
        ['1 MB', Buffer.from(Array.from({ length: 1 << 20 }, (_, i) => (i * 7 + (i >> 8)) & 255))],
      ];
      const send = (url, base64) => page.evaluate(([u, b]) => {
        const bytes = Uint8Array.from(atob(b), (c) => c.charCodeAt(0));
        return fetch(u, { method: 'POST', body: bytes, headers: { 'content-type': 'application/octet-stream' } })
          .then((r) => r.text());
      }, [url, base64]);
      const received = (url) => server.requests.filter((r) => r.url === url).map((r) => r.body);
      for (const [what, body] of bodies) {
        const text = utf8(body);
        // Not routed: the page's own request record.
        const plainUrl = `/data?body=${encodeURIComponent(what)}&routed=no`;
        const seen = page.waitForRequest((r) => r.url().endsWith(plainUrl));
        assert.strictEqual(await send(plainUrl, body.toString('base64')), 'server', what);
        const request = await seen;
        assert.deepStrictEqual(received(plainUrl), [body], `${what}: the server`);
        assert.ok(request.postDataBuffer().equals(body), `${what}: postDataBuffer() of ${request.postDataBuffer().length} bytes`);
        assert.strictEqual(request.postData(), text, `${what}: postData()`);

        // Routed: the route's request.
        const routedUrl = `/data?body=${encodeURIComponent(what)}&routed=yes`;
        let routed = null;
        const handler = (route) => {
          const r = route.request();
          routed = { buffer: r.postDataBuffer(), text: r.postData(), own: route.postData };
          route.continue();
        };
        await page.route('**/data*', handler);
        try {
          assert.strictEqual(await send(routedUrl, body.toString('base64')), 'server', what);
        } finally {
          await page.unroute('**/data*', handler);
        }
        assert.deepStrictEqual(received(routedUrl), [body], `${what}: the server, routed`);
        assert.ok(routed.buffer.equals(body), `${what}: routed postDataBuffer() of ${routed.buffer.length} bytes`);
        assert.strictEqual(routed.text, text, `${what}: routed postData()`);
        assert.strictEqual(routed.own, text, `${what}: route.postData`);
      }
    });

    await t.test('timing, sizes and protocol of a finished response', async () => {
      const response = await page.goto(server.url('/twice'));
      await response.finished();
      const request = response.request();
      const timing = request.timing();
      assert.ok(timing.startTime > 0, JSON.stringify(timing));
      const phases = Object.values(timing).slice(1);
      assert.ok(phases.every((v) => v === -1 || v >= 0), JSON.stringify(timing));
      assert.ok(phases.some((v) => v >= 0), JSON.stringify(timing));
      assert.ok(timing.responseEnd >= timing.requestStart, JSON.stringify(timing));
      const sizes = await request.sizes();
      // The body as served, without the head.
      assert.strictEqual(sizes.requestBodySize, 0, JSON.stringify(sizes));
      assert.strictEqual(sizes.responseBodySize, 'twice'.length, JSON.stringify(sizes));
      assert.strictEqual(await response.httpVersion(), 'http/1.1');
    });

    await t.test('sizes are those of the exchange the server saw', async () => {
      // The head the server received: request line, header lines, blank line.
      const requestHead = (r) => {
        let size = `${r.method} ${r.url} HTTP/1.1\r\n`.length + 2;
        for (const [name, value] of Object.entries(r.headers)) size += Buffer.byteLength(`${name}: ${value}\r\n`);
        return size;
      };
      // The browsers write their own header texts: a header size is the
      // server's within a margin, the body sizes are exact.
      const near = (actual, expected, what) => assert.ok(Math.abs(actual - expected) <= Math.max(64, expected * 0.25),
        `${what}: ${actual}, the server saw ${expected}`);
      const cases = [['GET, 5-byte answer', 'GET', 0, 5], ['POST of 1000 bytes', 'POST', 1000, 5],
        ['GET, 100000-byte answer', 'GET', 0, 100000]];
      for (const [what, method, sent, answered] of cases) {
        const url = `/sized/${answered}?case=${encodeURIComponent(what)}`;
        // Other requests of the page may finish first: the wait picks this one.
        const answer = page.waitForResponse((r) => r.url().endsWith(url), 30000);
        answer.catch(() => {});
        await page.evaluate(([u, m, n]) => fetch(u, { method: m, body: m === 'POST' ? 'p'.repeat(n) : undefined })
          .then((r) => r.arrayBuffer()), [url, method, sent]);
        const response = await answer;
        await response.finished();
        const request = response.request();
        const seen = server.requests.find((r) => r.url === url);
        const sizes = await request.sizes();
        assert.strictEqual(sizes.requestBodySize, seen.body.length, `${what}: requestBodySize`);
        assert.strictEqual(sizes.responseBodySize, answered, `${what}: responseBodySize`);
        near(sizes.requestHeadersSize, requestHead(seen), `${what}: requestHeadersSize`);
        near(sizes.responseHeadersSize, heads.get(url), `${what}: responseHeadersSize`);
      }
    });

    await t.test('response bodies come back byte for byte where the browser hands the bytes over', async () => {
      const cases = [
        ['bytes that are not UTF-8', 'application/octet-stream', Buffer.from([0x61, 0xff, 0xfe, 0x62, 0x80, 0xe9])],
        ['UTF-8 past U+00FF', 'application/octet-stream', Buffer.from('a\u00e9\u20ac\u4e2db', 'utf8')],
        ['UTF-8 text', 'text/plain; charset=utf-8', Buffer.from('a\u00e9\u20ac\u4e2db', 'utf8')],
        ['256 bytes', 'application/octet-stream', Buffer.from(Array.from({ length: 256 }, (_, i) => (i * 7) & 255))],
      ];
      for (const [what, type, body] of cases) {
        const url = `/exact?case=${encodeURIComponent(what)}`;
        server.route('/exact', { body, headers: { 'content-type': type } });
        const answered = page.waitForResponse((r) => r.url().endsWith(url), 30000);
        answered.catch(() => {});
        await page.evaluate((u) => fetch(u).then((r) => r.arrayBuffer()), url);
        const response = await answered;
        assert.deepStrictEqual(await response.body(), body, what);
      }
    });

    await t.test('repeated headers', async () => {
      const response = await page.goto(server.url('/twice'));
      const cookies = (await response.headersArray()).filter((h) => h.name.toLowerCase() === 'set-cookie');
      assert.deepStrictEqual(cookies.map((h) => h.value), ['a=1', 'b=2']);
      assert.deepStrictEqual(await response.headerValues('set-cookie'), ['a=1', 'b=2']);
      assert.strictEqual(await response.headerValue('Set-Cookie'), 'a=1\nb=2');
      assert.strictEqual((await response.allHeaders())['set-cookie'], 'a=1\nb=2');
      assert.strictEqual(await response.headerValue('x-twice'), '1, 2');
      const request = response.request();
      const names = (await request.headersArray()).map((h) => h.name.toLowerCase());
      assert.ok(names.includes('user-agent'), names.join());
      assert.strictEqual(new Set(names).size, names.length, names.join());
    });

    // Firefox joins a repeated header (other than Set-Cookie) into one value before
    // WebDriver BiDi sees it: network.responseCompleted lists x-twice once, as "1, 2".
    await t.test('a repeated header keeps its values apart', browser === 'firefox'
      ? { todo: 'Firefox fault: network.responseCompleted carries a repeated response header as one entry '
        + '{"name":"x-twice","value":{"type":"string","value":"1, 2"}}' }
      : {}, async () => {
      const response = await page.goto(server.url('/twice'));
      assert.deepStrictEqual(await response.headerValues('x-twice'), ['1', '2']);
    });

    await t.test('console texts: objects read as page objects', async () => {
      const cases = [
        ['console.log("s", 1, true, null, {})', 's 1 true null JSHandle@object', [{}]],
        ['console.log({ a: 1 }, [1, 2])', 'JSHandle@object JSHandle@object', [{ a: 1 }, [1, 2]]],
        ['console.log("n", 2.5, false)', 'n 2.5 false', []],
      ];
      for (const [script, text, objects] of cases) {
        const waited = page.waitForEvent('console');
        await page.evaluate(script);
        const message = await waited;
        assert.strictEqual(message.text(), text, script);
        const values = [];
        for (const arg of message.args()) {
          const value = await arg.jsonValue();
          if (value !== null && typeof value === 'object') values.push(value);
        }
        assert.deepStrictEqual(values, objects, script);
      }
    });

    await t.test('continue with headers of its own', async () => {
      const cases = [
        ['no headers', [], 'GET', null],
        ['one header', [['x-a', '1']], 'GET', null],
        ['a POST with one header', [['x-a', '1']], 'POST', 'abc'],
      ];
      for (const [what, headers, method, body] of cases) {
        const before = server.requests.length;
        await page.route('**/data', (route) => route.continue({ headers }));
        let text;
        try {
          text = await page.evaluate(`fetch('/data', { method: ${JSON.stringify(method)}, body: ${JSON.stringify(body)}, `
            + `headers: { 'x-page': 'p' } }).then((r) => r.text())`);
        } finally {
          await page.unroute('**/data');
        }
        assert.strictEqual(text, 'server', what);
        const seen = server.requests.slice(before).find((r) => r.path === '/data');
        assert.ok(seen, what);
        assert.strictEqual(seen.headers.host, `127.0.0.1:${server.port}`, what);
        assert.strictEqual(seen.headers['x-a'], headers.length ? '1' : undefined, what);
        assert.strictEqual(seen.headers['x-page'], undefined, `${what}: the page's own header is replaced`);
        assert.strictEqual(seen.body.toString(), body ?? '', what);
      }
    });

    await t.test('the text snapshot starts with the page content', async () => {
      const other = await context.newPage();
      await other.setContent('<title>Snap</title><h1>Top</h1><p><a href="/x">link</a></p>');
      const snapshot = await other.ariaSnapshot();
      const lines = snapshot.split('### Snapshot\n')[1].split('\n');
      assert.match(lines[0], /^- heading "Top" \[ref=e\d+\] \[level=1\]$/, snapshot);
      assert.match(lines[1], /^- paragraph/, snapshot);
      await other.close();
    });

    await t.test('a full-page screenshot is as wide as the viewport', async () => {
      const other = await context.newPage();
      await other.setViewportSize({ width: 1280, height: 720 });
      await other.goto(server.url('/tall'));
      assert.strictEqual(await other.evaluate('document.documentElement.clientWidth'), 1280);
      const shot = decodePng(await other.screenshot({ fullPage: true }));
      assert.deepStrictEqual([shot.width, shot.height], [1280, 3000]);
      await other.close();
    });

    await t.test('a thrown page error names the error once', async () => {
      await assert.rejects(page.evaluate('(() => { throw new Error("boom"); })()'), (e) => {
        assert.match(e.message, /Error: boom/);
        assert.doesNotMatch(e.message, /^evaluation error: Evaluation error: /);
        return true;
      });
    });

    await t.test('a page of a closed browser meets a closed target', async () => {
      const other = await k[browser]().launch();
      const left = await other.newContext().newPage();
      await left.goto(server.url('/'));
      await other.close();
      for (const act of [() => left.evaluate('1'), () => left.title(), () => left.goto(server.url('/'))]) {
        await assert.rejects(act(), { message: /^TargetClosedError: Target page, context or browser has been closed/ },
          String(act));
      }
    });
  });
}
