'use strict';
// A HAR file for replay tests: one GET entry answering `text` for `url`, in a temporary
// folder that goes when the test `t` ends.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function writeHar(t, url, text) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-har-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'replay.har');
  fs.writeFileSync(file, JSON.stringify({
    log: {
      entries: [{
        request: { method: 'GET', url },
        response: { status: 200, headers: [], content: { text, mimeType: 'text/plain' } },
      }],
    },
  }));
  return { dir, file };
}

module.exports = { writeHar };
