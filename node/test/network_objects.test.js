'use strict';
// Routes, requests and responses as JavaScript sees them: the Route's reads and decisions,
// request bodies, headers, redirects and the frame a request came from.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { testBrowsers } = require('./support/browsers');
const { startServer } = require('./support/http_server');

const k = require(path.join(__dirname, '..', '..'));

for (const browser of testBrowsers()) {
  test(`${browser}: routes, requests and responses`, async (t) => {
    const server = await startServer({
      routes: {
        '/': { body: '<title>net</title>' },
        '/data': { body: 'server', headers: { 'content-type': 'text/plain' } },
        '/redirect': { status: 302, headers: { location: '/final' } },
        '/final': { body: '<p>final</p>', headers: { 'set-cookie': ['a=1', 'b=2'], 'x-twice': ['1', '2'] } },
      },
    });
    const b = await k[browser]().launch();
    const context = b.newContext();
    const page = await context.newPage();
    await page.goto(server.url('/'));
    t.after(async () => {
      await b.close();
      await server.close();
    });
    // Routes the next request to `pattern` to `handler` and returns what `script` answered.
    const routed = async (pattern, handler, script) => {
      await context.route(pattern, handler);
      try {
        return await page.evaluate(script);
      } finally {
        await context.unroute(pattern);
      }
    };

    await t.test('Route: reads, one decision, then empty reads and "Route already handled"', async () => {
      let seen = null;
      const text = await routed('**/data', (route) => {
        const request = route.request();
        seen = {
          url: route.url, method: route.method, postData: route.postData, resourceType: route.resourceType,
          headerNames: Object.keys(route.headers), distinct: request !== route.request(), requestUrl: request.url(),
          requestFrame: request.frame(),
        };
        const errors = [];
        for (const options of [{ status: null }, { body: Buffer.from('x') }, { headers: {} }]) {
          try { route.fulfill(options); } catch (e) { errors.push(e.message); }
        }
        seen.errors = errors;
        route.fulfill({ body: 'first', headers: [['a', '1'], ['b'], ['c', '2', '3'], ['a', '2']] });
        seen.second = [() => route.continue(), () => route.abort(), () => route.fallback(), () => route.fulfill(), () => route.request()]
          .map((f) => { try { f(); return 'no throw'; } catch (e) { return e.message; } });
        seen.after = [route.url, route.method, route.resourceType, route.headers, route.postData];
      }, `fetch('/data', { method: 'POST', body: 'x=1', headers: { 'X-Zed': 'z', 'X-Alpha': 'a' } })
           .then(async (r) => [await r.text(), r.headers.get('a'), r.headers.get('c')])`);
      assert.deepStrictEqual(text, ['first', '1, 2', null]);
      assert.strictEqual(seen.url, server.url('/data'));
      assert.strictEqual(seen.method, 'POST');
      assert.strictEqual(seen.postData, 'x=1');
      assert.match(seen.resourceType, /^(Fetch|XHR)$/);
      assert.deepStrictEqual(seen.headerNames, [...seen.headerNames].sort());
      assert.ok(seen.headerNames.includes('X-Alpha') && seen.headerNames.includes('X-Zed'));
      assert.strictEqual(seen.distinct, true);
      assert.strictEqual(seen.requestUrl, seen.url);
      assert.strictEqual(seen.requestFrame, null);
      assert.deepStrictEqual(seen.errors.map((m) => / on FulfillOptions\.(\w+)$/.exec(m)[1]), ['status', 'body', 'headers']);
      assert.strictEqual(seen.errors[2], 'Failed to get Array length on FulfillOptions.headers');
      assert.deepStrictEqual(seen.second, Array(5).fill('Route already handled'));
      assert.deepStrictEqual(seen.after, ['', '', '', {}, null]);
    });

    await t.test('Route: continue overrides, abort codes and a fulfil without options', async () => {
      const cases = [
        ['continue with an empty header list', (r) => r.continue({ headers: [] }), `fetch('/data').then((r) => r.text())`, 'server'],
        ['fallback to another url', (r) => r.fallback({ url: server.url('/final') }), `fetch('/data').then((r) => r.text())`, '<p>final</p>'],
        ['fulfil without options', (r) => r.fulfill(), `fetch('/data').then(async (r) => [r.status, await r.text()])`, [200, '']],
        ['abort with a code', (r) => r.abort('failed'), `fetch('/data').then(() => 'ok', () => 'failed')`, 'failed'],
        ['abort without one', (r) => r.abort(null), `fetch('/data').then(() => 'ok', () => 'failed')`, 'failed'],
      ];
      for (const [name, handler, script, expected] of cases) {
        assert.deepStrictEqual(await routed('**/data', handler, script), expected, name);
      }
    });

    await t.test('Request bodies: forms, JSON and bad JSON', async () => {
      const form = 'application/x-www-form-urlencoded';
      const cases = [
        ['a=1+2&b=%41%zz&a=3&', form, { '': '', a: '3', b: 'A%zz' }],
        ['__proto__=x&%5F=y', `${form}; charset=UTF-8`, JSON.parse('{"_":"y","__proto__":"x"}')],
        ['[1,{"b":2,"a":1}]', 'application/json', [1, { a: 1, b: 2 }]],
        ['42', 'text/plain', 42],
      ];
      for (const [body, type, expected] of cases) {
        let request = null;
        await routed('**/data', (r) => { request = r.request(); r.fulfill(); },
          `fetch('/data', { method: 'POST', body: ${JSON.stringify(body)}, headers: { 'Content-Type': ${JSON.stringify(type)} } })`);
        const json = request.postDataJSON();
        assert.deepStrictEqual(json, expected, body);
        if (body.startsWith('__proto__')) {
          assert.strictEqual(Object.getPrototypeOf(json), Object.prototype);
          assert.deepStrictEqual(Object.getOwnPropertyDescriptor(json, '__proto__').value, 'x');
        }
      }
      let request = null;
      await routed('**/data', (r) => { request = r.request(); r.fulfill(); },
        `fetch('/data', { method: 'POST', body: 'not json', headers: { 'Content-Type': 'text/plain' } })`);
      assert.throws(() => request.postDataJSON(), { message: /^backend error: POST data is not a valid JSON object: / });
      assert.notStrictEqual(request.postDataBuffer(), request.postDataBuffer());
    });

    await t.test('Requests of a navigation: redirects, frame, headers, timing and sizes', async () => {
      const response = await page.goto(server.url('/redirect'));
      const request = response.request();
      assert.strictEqual(request.url(), server.url('/final'));
      assert.strictEqual(request.isNavigationRequest(), true);
      assert.strictEqual(request.serviceWorker(), null);
      assert.strictEqual(request.failure(), null);
      const first = request.redirectedFrom();
      assert.strictEqual(first.url(), server.url('/redirect'));
      assert.strictEqual(first.redirectedFrom(), null);
      assert.strictEqual(first.redirectedTo().url(), server.url('/final'));
      assert.strictEqual(request.redirectedTo(), null);
      assert.notStrictEqual(request.redirectedFrom(), first);
      for (const frame of [request.frame(), response.frame()]) {
        assert.strictEqual(frame.url(), server.url('/final'));
      }
      // Timing: a start, then phases in milliseconds after it (-1: not reported), in order.
      await response.finished();
      const timing = request.timing();
      assert.deepStrictEqual(Object.keys(timing), ['startTime', 'domainLookupStart', 'domainLookupEnd',
        'connectStart', 'secureConnectionStart', 'connectEnd', 'requestStart', 'responseStart', 'responseEnd']);
      assert.ok(timing.startTime > 0, JSON.stringify(timing));
      assert.ok(Object.values(timing).slice(1).every((v) => v === -1 || (v >= 0 && v < 600000)), JSON.stringify(timing));
      assert.ok(timing.requestStart >= 0, JSON.stringify(timing));
      assert.ok(timing.responseStart >= timing.requestStart, JSON.stringify(timing));
      assert.ok(timing.responseEnd >= timing.responseStart, JSON.stringify(timing));
      assert.strictEqual(await request.headerValue('X-NOT-THERE'), null);
      assert.match(await request.headerValue('user-agent'), browser === 'firefox' ? /Firefox/ : /Chrom/);
      const all = await request.allHeaders();
      assert.ok(Object.keys(all).every((name) => name === name.toLowerCase()));
      assert.ok((await request.headersArray()).every((h) => Object.keys(h).join() === 'name,value'));
      const sizes = await request.sizes();
      assert.deepStrictEqual(Object.keys(sizes), ['requestBodySize', 'requestHeadersSize', 'responseBodySize', 'responseHeadersSize']);
      // A GET without a body: the body of /final as served, each head at least as long as
      // its headers' text.
      const body = '<p>final</p>'.length;
      assert.strictEqual(sizes.requestBodySize, 0, JSON.stringify(sizes));
      assert.strictEqual(sizes.responseBodySize, body, JSON.stringify(sizes));
      const headText = (list) => list.reduce((n, h) => n + h.name.length + 2 + h.value.length, 0);
      assert.ok(sizes.requestHeadersSize >= headText(await request.headersArray()), JSON.stringify(sizes));
      assert.ok(sizes.responseHeadersSize >= headText(await response.headersArray()), JSON.stringify(sizes));
      assert.strictEqual(await response.headerValue('x-twice'), '1, 2');
      assert.strictEqual(await response.headerValue('Set-Cookie'), 'a=1\nb=2');
      assert.strictEqual((await request.response()).url(), server.url('/final'));
      assert.throws(() => k.Request.prototype.url.call({}), /`Request` type/);

      let routedRequest = null;
      await routed('**/data', (r) => { routedRequest = r.request(); r.fulfill(); }, `fetch('/data')`);
      await assert.rejects(routedRequest.sizes(), { message: 'backend error: Unable to fetch sizes for failed request' });
      assert.deepStrictEqual(routedRequest.timing().startTime, 0);
      assert.deepStrictEqual(Object.values(routedRequest.timing()).slice(1), Array(8).fill(-1));
    });
  });
}
