'use strict';
// Loads the native add-on built by `cmake --build build`.
const path = require('node:path');

module.exports = require(path.join(__dirname, 'build', 'kestrune.node'));
