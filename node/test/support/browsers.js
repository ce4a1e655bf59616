'use strict';
// Where the test browsers are, and what a suite does when one is missing: it is
// skipped with the reason, except in CI, where it fails with it (a run that
// tested nothing must not pass). The C++ tests follow the same rules.

const fs = require('node:fs');
const { test } = require('node:test');

// Each browser's variable (as the core reads it) and the Debian executable used
// when the variable is not set.
const BROWSERS = {
  chromium: { variable: 'CHROMIUM_PATH', fallback: '/usr/bin/chromium' },
  firefox: { variable: 'FIREFOX_PATH', fallback: '/usr/bin/firefox-esr' },
};

// True when $CI is set to anything but "", "0" or "false".
function browsersRequired() {
  const ci = (process.env.CI ?? '').toLowerCase();
  return ci !== '' && ci !== '0' && ci !== 'false';
}

function isExecutableFile(path) {
  try {
    fs.accessSync(path, fs.constants.X_OK);
    return fs.statSync(path).isFile();
  } catch {
    return false;
  }
}

// {path, missing}: the executable a browser runs from, and why it cannot be
// used (null when it can).
function browserExecutable(name) {
  const entry = BROWSERS[name];
  if (!entry) throw new Error(`unknown browser "${name}"`);
  const set = process.env[entry.variable];
  const path = set || entry.fallback;
  if (isExecutableFile(path)) return { path, missing: null };
  const missing = set
    ? `${name} not found: ${entry.variable}=${path} is not an executable file`
    : `${name} not found: ${path} is not an executable file (install it or set ${entry.variable})`;
  return { path, missing };
}

// Of the browsers `names`, those present. For each one missing a test of its
// own is registered in the calling file: skipped with the reason, or in CI
// failing with it.
function presentBrowsers(names) {
  const present = [];
  for (const name of names) {
    const { missing } = browserExecutable(name);
    if (!missing) {
      present.push(name);
    } else if (browsersRequired()) {
      test(`${name}: browser present`, () => {
        throw new Error(`${missing} (CI is set: a missing browser fails the run)`);
      });
    } else {
      test(`${name}: browser present`, { skip: missing }, () => {});
    }
  }
  return present;
}

module.exports = { BROWSERS, browserExecutable, browsersRequired, presentBrowsers };
