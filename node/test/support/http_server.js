'use strict';
// A loopback HTTP (or HTTPS) server for tests on 127.0.0.1 and a port the
// system picks. Fixture routes map a path to {status, headers, body}; a hook
// may answer any request first. HTTPS uses a self-signed certificate for
// 127.0.0.1 and localhost made with the openssl command at test time.
//
//   const server = await startServer({ routes: { '/': { body: '<p>hi</p>' } } });
//   server.url('/')  ...  await server.close();

const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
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

// One unmasked server frame: FIN set, the opcode, the payload's length.
function webSocketFrame(opcode, payload) {
  const n = payload.length;
  const head = n < 126 ? Buffer.from([0x80 | opcode, n])
    : n < 65536 ? Buffer.from([0x80 | opcode, 126, n >> 8, n & 255])
      : Buffer.concat([Buffer.from([0x80 | opcode, 127]), (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; })()]);
  return Buffer.concat([head, payload]);
}

// Answers the upgrade, then echoes the client's (masked) frames.
function acceptEchoWebSocket(req, socket) {
  const accept = crypto.createHash('sha1')
    .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
    `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
  let pending = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    for (;;) {
      if (pending.length < 2) return;
      const opcode = pending[0] & 0x0f;
      let length = pending[1] & 0x7f;
      let offset = 2;
      if (length === 126) { if (pending.length < 4) return; length = pending.readUInt16BE(2); offset = 4; }
      else if (length === 127) { if (pending.length < 10) return; length = Number(pending.readBigUInt64BE(2)); offset = 10; }
      if (pending.length < offset + 4 + length) return;
      const mask = pending.subarray(offset, offset + 4);
      const payload = Buffer.from(pending.subarray(offset + 4, offset + 4 + length));
      for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4];
      pending = pending.subarray(offset + 4 + length);
      if (opcode === 8) { socket.end(webSocketFrame(8, Buffer.alloc(0))); return; }
      if (opcode === 1 && payload.toString() === 'close') { socket.end(webSocketFrame(8, Buffer.from([3, 232]))); return; }
      if (opcode === 1 || opcode === 2) socket.write(webSocketFrame(opcode, payload));
    }
  });
  socket.on('error', () => {});
}

async function startServer({ routes = {}, hook = null, tls = false, webSocket = false } = {}) {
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
  if (webSocket) server.on('upgrade', (req, socket) => acceptEchoWebSocket(req, socket));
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
