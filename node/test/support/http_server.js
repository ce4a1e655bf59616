'use strict';
// A loopback HTTP (or HTTPS) server for tests on 127.0.0.1 and a port the
// system picks. Fixture routes map a path to {status, headers, body}; a hook
// may answer any request first. HTTPS uses a self-signed certificate for
// 127.0.0.1 and localhost made with the openssl command at test time.
//
//   const server = await startServer({ routes: { '/': { body: '<p>hi</p>' } } });
//   server.url('/')  ...  await server.close();

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');

let certificate = null;

// { cert, key, certPath }: made once per process, its folder removed at exit.
function testCertificate() {
  if (certificate) return certificate;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-cert-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  const certPath = path.join(dir, 'cert.pem');
  const keyPath = path.join(dir, 'key.pem');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', keyPath, '-out', certPath, '-days', '2', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1',
  ], { stdio: 'ignore' });
  certificate = { cert: fs.readFileSync(certPath), key: fs.readFileSync(keyPath), certPath };
  return certificate;
}

async function startServer({ routes = {}, hook = null, tls = false } = {}) {
  const table = new Map(Object.entries(routes));
  const requests = [];
  const sockets = new Set();
  const handler = (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const record = {
        method: req.method, url: req.url, path: req.url.split('?')[0],
        headers: req.headers, body: Buffer.concat(chunks),
      };
      requests.push(record);
      try {
        let answer = hook ? await hook(record, res) : undefined;
        if (res.writableEnded) return;  // the hook answered through `res` itself
        if (answer === undefined || answer === null) answer = table.get(record.path);
        if (answer === undefined) answer = { status: 404, body: 'not found' };
        const body = answer.body ?? '';
        res.writeHead(answer.status ?? 200, {
          'content-type': 'text/html; charset=utf-8',
          ...(answer.headers || {}),
        });
        res.end(body);
      } catch (e) {
        res.writeHead(500);
        res.end(String(e));
      }
    });
  };
  const server = tls
    ? https.createServer({ cert: testCertificate().cert, key: testCertificate().key }, handler)
    : http.createServer(handler);
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  const origin = `${tls ? 'https' : 'http'}://127.0.0.1:${port}`;
  return {
    port,
    origin,
    url: (p) => origin + p,
    requests,
    route: (p, answer) => table.set(p, answer),
    certPath: tls ? testCertificate().certPath : null,
    server,
    close: () => new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      server.close(() => resolve());
    }),
  };
}

module.exports = { startServer, testCertificate };
