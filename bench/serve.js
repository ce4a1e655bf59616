// The benchmark's page: a small document on 127.0.0.1 and a port the system
// picks. Prints "port <n>" once it listens and serves until it is stopped.
'use strict';
const http = require('node:http');

const page = `<!doctype html>
<html><head><meta charset="utf-8"><title>bench</title>
<style>body { font: 16px sans-serif; margin: 40px } button { width: 160px; height: 40px }</style>
</head><body>
<h1>Benchmark page</h1>
<p>A small document served on the loopback interface.</p>
<button id="b">press</button>
</body></html>
`;

const server = http.createServer((req, res) => {
  const path = req.url.split('?')[0];
  if (path === '/' || path === '/bench') {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
    res.end(page);
    return;
  }
  // The target of the pages' request bursts: a few bytes, no cache.
  if (path === '/ping') {
    res.writeHead(200, { 'content-type': 'text/plain', 'cache-control': 'no-store' });
    res.end('ok');
    return;
  }
  res.writeHead(404, { 'content-type': 'text/plain' });
  res.end('not found');
});
server.keepAliveTimeout = 60000;
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`port ${server.address().port}\n`);
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
