'use strict';
// Where the test browsers are, which of them a run tests, and what a suite does
// when one is missing: it is skipped with the reason, except in CI, where it
// fails with it (a run that tested nothing must not pass). The C++ tests follow
// the same rules.
//
// The browsers a run tests: KESTRUNE_TEST_BROWSERS, a comma list such as
// "chromium,firefox"; when it is not set, KESTRUNE_ENGINE_BROWSERS (its older
// name, once read by the engine suites only); when neither is set, every
// browser below.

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

// The names KESTRUNE_TEST_BROWSERS (or KESTRUNE_ENGINE_BROWSERS) lists, else
// every browser. An unknown name throws, naming the variable.
function listedBrowsers() {
  for (const variable of ['KESTRUNE_TEST_BROWSERS', 'KESTRUNE_ENGINE_BROWSERS']) {
    const value = process.env[variable];
    if (value === undefined || value.trim() === '') continue;
    const names = [...new Set(value.split(',').map((b) => b.trim()).filter(Boolean))];
    for (const name of names) {
      if (!BROWSERS[name]) {
        throw new Error(`unknown browser "${name}" in ${variable} (known: ${Object.keys(BROWSERS).join(', ')})`);
      }
    }
    return names;
  }
  return Object.keys(BROWSERS);
}

// The browsers this run tests that are present (see presentBrowsers), of
// those a file can run on: `only` limits the list for a file whose subject
// exists in some browsers alone.
function testBrowsers(only = undefined) {
  const listed = listedBrowsers();
  return presentBrowsers(only ? listed.filter((name) => only.includes(name)) : listed);
}

// What Firefox does not have in this build yet (being built), by name: a
// subtest or a line that needs it checks the refusal instead.
const FIREFOX_NOT_YET = {};

// Whether `browser` is Firefox and lacks `subject` in this build.
function firefoxLacks(browser, subject) {
  if (!(subject in FIREFOX_NOT_YET)) throw new Error(`unknown subject "${subject}"`);
  return browser === 'firefox' && Boolean(FIREFOX_NOT_YET[subject]);
}

// Subtest options for a fault Firefox shows that is not fixed yet: the subtest
// runs and reports, but does not fail the run. `description` says what goes
// wrong and why.
function firefoxFault(browser, description) {
  return browser === 'firefox' ? { todo: `Firefox fault: ${description}` } : {};
}

// The errors Firefox answers for what it has no command for.
const FIREFOX_REFUSES = {
  metrics: 'unsupported operation: Performance metrics are not available on the BiDi backend: Firefox\'s WebDriver BiDi '
    + 'has no command that reads a page\'s performance metrics',
  frameDrag: 'unsupported operation: Firefox does not carry an HTML drag made by input actions into or out of a '
    + 'child frame: the frame\'s element gets the dragenter and dragover, the frame\'s document none, so there is no '
    + 'drop target in it',
  tracing: 'unsupported operation: Tracing is not available on the BiDi backend: Firefox\'s WebDriver BiDi has no tracing '
    + 'command',
  cancelDownload: "unsupported operation: Download.cancel is not supported on the BiDi backend: Firefox's BiDi "
    + 'implementation has no browser.cancelDownload command',
  colorScheme: 'backend error: media (colorScheme/reducedMotion/forcedColors/contrast): unsupported operation: '
    + 'BiDi/Firefox does not support `colorScheme` emulation: Firefox\'s WebDriver BiDi has no command for it',
  webSocket: 'unsupported operation: WebSocket events are not available on the BiDi backend: Firefox\'s WebDriver BiDi '
    + 'reports a WebSocket\'s handshake request but no WebSocket, frame or close events',
};

module.exports = {
  FIREFOX_REFUSES, BROWSERS, browserExecutable, browsersRequired, presentBrowsers, listedBrowsers, testBrowsers, firefoxLacks,
  firefoxFault,
};
