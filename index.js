'use strict';
// Loads the native add-on built by `cmake --build build`.
const fs = require('node:fs');
const path = require('node:path');

const addon = path.join(__dirname, 'build', 'kestrune.node');
if (!fs.existsSync(addon)) {
  throw new Error(
    `kestrune: the native add-on ${addon} is missing. Build it from ${__dirname} with:\n` +
    '  npm ci\n' +
    '  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo\n' +
    '  cmake --build build');
}
module.exports = require(addon);
