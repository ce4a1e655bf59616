'use strict';
// Each launch closes every descriptor it opened: many launches and closes leave
// the process with the descriptors it had before them, on every transport.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { testBrowsers } = require('./support/browsers');

const k = require(path.join(__dirname, '..', '..'));

const openDescriptors = () => fs.readdirSync('/proc/self/fd').length;

// What is open beyond `before`, to name a leak.
function described(count) {
  return fs.readdirSync('/proc/self/fd').slice(-Math.max(count, 0)).map((fd) => {
    try {
      return fs.readlinkSync(`/proc/self/fd/${fd}`);
    } catch {
      return '?';
    }
  });
}

// The count settles once the readers have seen the browser's end, which may
// come just after close() has returned: wait for it, up to a deadline.
async function settlesAt(expected, ms) {
  const deadline = Date.now() + ms;
  let now = openDescriptors();
  while (now > expected && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 50));
    now = openDescriptors();
  }
  return now;
}

for (const browser of testBrowsers()) {
  // Firefox is reached over a WebSocket only; the transport choice is Chromium's.
  const runs = browser === 'firefox' ? [{ transport: '', launches: 5 }] : [{ transport: '', launches: 20 }, { transport: 'ws', launches: 5 }];
  for (const { transport, launches } of runs) {
    test(`${browser}: ${launches} launches and closes over ${transport || 'the default transport'} leave no descriptor open`, async () => {
      const options = transport ? { transport } : {};
      const type = k[browser]();
      // One launch first: what the process opens once (runtime, threads) is not a leak.
      await (await type.launch(options)).close();
      const before = await settlesAt(0, 0);
      for (let i = 0; i < launches; i++) {
        const b = await type.launch(options);
        const page = await b.newPage();
        assert.strictEqual(await page.evaluate('1 + 1'), 2);
        await b.close();
      }
      // `before` may still hold a descriptor of the first launch that closes
      // later: a leak is any descriptor beyond it.
      const after = await settlesAt(before, 10000);
      assert.ok(after <= before, `open after ${launches} launches: ${described(after - before).join(', ')}`);
    });
  }
}
