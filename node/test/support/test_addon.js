'use strict';
// Loads the test add-on (built beside kestrune.node, never part of it).
const path = require('node:path');

const addonPath = path.join(__dirname, '..', '..', '..', 'build', 'kestrune_test.node');

module.exports = { addonPath, load: () => require(addonPath) };
