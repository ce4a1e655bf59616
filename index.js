'use strict';
// Loads the native add-on: the one `cmake --build build` made in a checkout,
// else the one a packed package ships.
const fs = require('node:fs');
const path = require('node:path');

const candidates = [path.join(__dirname, 'build', 'kestrune.node'), path.join(__dirname, 'dist', 'kestrune.node')];
const addon = candidates.find((file) => fs.existsSync(file));
if (!addon) {
  throw new Error(
    `kestrune: the native add-on ${candidates[0]} is missing. Build it from ${__dirname} with:\n` +
    '  npm ci\n' +
    '  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo\n' +
    '  cmake --build build');
}
module.exports = require(addon);
