'use strict';
const test = require('node:test');
const assert = require('node:assert');
const https = require('node:https');
const { startServer, testCertificate } = require('./support/http_server');

test('loopback server: routes, hook, 404, HTTPS with the test certificate', async () => {
  for (const tls of [false, true]) {
    const server = await startServer({
      tls,
      routes: { '/page': { body: '<p>hi</p>' }, '/gone': { status: 410 } },
      hook: (req) => (req.path === '/echo' ? { body: `${req.method} ${req.url}` } : undefined),
    });
    try {
      const get = (p) => new Promise((resolve, reject) => {
        const mod = tls ? https : require('node:http');
        mod.get(server.url(p), tls ? { ca: testCertificate().cert } : {}, (res) => {
          let body = '';
          res.on('data', (d) => { body += d; });
          res.on('end', () => resolve({ status: res.statusCode, body }));
        }).on('error', reject);
      });
      assert.deepStrictEqual(await get('/page'), { status: 200, body: '<p>hi</p>' });
      assert.strictEqual((await get('/gone')).status, 410);
      assert.strictEqual((await get('/echo?x=1')).body, 'GET /echo?x=1');
      assert.strictEqual((await get('/nope')).status, 404);
      assert.deepStrictEqual(server.requests.map((r) => r.path), ['/page', '/gone', '/echo', '/nope']);
    } finally {
      await server.close();
    }
  }
});
