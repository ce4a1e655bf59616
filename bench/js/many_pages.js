// The many-pages rows through kestrune's public JavaScript API: one browser,
// N pages on the loopback page, each page running its own loop of
// `page.evaluate(() => 1 + 1)` and `locator('#b').click()`, all N loops at once
// under one Promise.all on the JavaScript thread, the way a test runner uses
// one process. What is measured is the calls per second of all the pages
// together, over a fixed wall time.
//
// Usage: node bench/js/many_pages.js --url URL [--browser chromium|firefox]
//          [--chromium PATH] [--firefox PATH] [--pages 1,4,12] [--scale F]
// Output: the lines of bench/common/samples.hpp with the operation
// "pages<N>" and the mode "kestrune"; a sample is calls per second (one
// evaluation or one click is a call), and the usage line is this process's
// CPU time and context switches per call.
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const kestrune = require(path.join(__dirname, '..', '..'));

// As in bench/floor/many_pages_floor.cpp: before the first row every page runs
// its loop unrecorded for SETTLE_MS; each N then runs WARMUP_MS unrecorded and
// WINDOWS timed windows of WINDOW_MS, one sample each (all scaled with --scale).
const SETTLE_MS = 3000;
const WARMUP_MS = 1000;
const WINDOW_MS = 2000;
const WINDOWS = 3;

// The flags the tests (and the other programs) give Debian's chromium; the
// library adds its own fixed flags.
const CHROMIUM_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--no-first-run', '--disable-dev-shm-usage'];

function fail(message) {
  process.stderr.write(`many_pages.js: ${message}\n`);
  process.exit(1);
}

function parse(argv) {
  const o = { url: '', browser: 'chromium', chromium: '/usr/bin/chromium', firefox: '/usr/bin/firefox-esr',
    pages: [1, 4, 12], scale: 1 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) fail(`missing value after ${a}`);
      return argv[++i];
    };
    if (a === '--url') o.url = value();
    else if (a === '--browser') o.browser = value();
    else if (a === '--chromium') o.chromium = value();
    else if (a === '--firefox') o.firefox = value();
    else if (a === '--pages') o.pages = value().split(',').filter(Boolean).map(Number);
    else if (a === '--scale') o.scale = Number(value());
    else fail(`unknown argument ${a}`);
  }
  if (!o.url) fail('--url is required');
  if (o.browser !== 'chromium' && o.browser !== 'firefox') fail(`unknown browser ${o.browser}`);
  const exe = o.browser === 'chromium' ? o.chromium : o.firefox;
  try {
    fs.accessSync(exe, fs.constants.X_OK);
  } catch {
    fail(`no ${o.browser} at ${exe}`);
  }
  if (!(o.scale > 0)) fail('--scale must be positive');
  if (o.pages.length === 0 || o.pages.some((n) => !(Number.isInteger(n) && n > 0))) fail('--pages wants counts above 0');
  return o;
}

const opts = parse(process.argv.slice(2));
const scaled = (ms) => Math.max(50, Math.floor(ms * opts.scale));

function launch() {
  if (opts.browser === 'chromium') return kestrune.chromium().launch({ executablePath: opts.chromium, args: CHROMIUM_FLAGS });
  return kestrune.firefox().launch({ executablePath: opts.firefox });
}

const cpu = (u) => u.userCPUTime + u.systemCPUTime;

// Runs every page's loop until `until` (a hrtime in ns); answers the calls made
// and the time from `start` to the last page's last reply.
async function loops(pages, buttons, start, until) {
  let calls = 0;
  const one = async (page, button) => {
    while (process.hrtime.bigint() < until) {
      if ((await page.evaluate(() => 1 + 1)) !== 2) throw new Error('() => 1 + 1 did not give 2');
      await button.click();
      calls += 2;
    }
  };
  await Promise.all(pages.map((page, i) => one(page, buttons[i])));
  return { calls, seconds: Number(process.hrtime.bigint() - start) / 1e9 };
}

async function run() {
  const most = Math.max(...opts.pages);
  const browser = await launch();
  try {
    const pages = [];
    for (let i = 0; i < most; i++) {
      const page = await browser.newPage();
      await page.goto(opts.url);
      pages.push(page);
    }
    const buttons = pages.map((page) => page.locator('#b'));
    // The browser's start-up work and the first calls' warm-up over, on every page.
    let t = process.hrtime.bigint();
    await loops(pages, buttons, t, t + BigInt(scaled(SETTLE_MS)) * 1000000n);
    for (const n of opts.pages) {
      const some = pages.slice(0, n);
      t = process.hrtime.bigint();
      await loops(some, buttons, t, t + BigInt(scaled(WARMUP_MS)) * 1000000n);
      const lines = [];
      let calls = 0;
      const before = process.resourceUsage();
      for (let w = 0; w < WINDOWS; w++) {
        t = process.hrtime.bigint();
        const r = await loops(some, buttons, t, t + BigInt(scaled(WINDOW_MS)) * 1000000n);
        calls += r.calls;
        lines.push(`sample pages${n} kestrune ${(r.calls / r.seconds).toFixed(1)}\n`);
      }
      const after = process.resourceUsage();
      const sorted = lines.map((l) => Number(l.split(' ')[3])).sort((a, b) => a - b);
      process.stdout.write(lines.join('') +
        `# pages${n} kestrune n=${WINDOWS} median=${sorted[WINDOWS >> 1].toFixed(1)} min=${sorted[0].toFixed(1)} calls/s\n` +
        `usage pages${n} kestrune ${((cpu(after) - cpu(before)) / calls).toFixed(1)} ` +
        `${((after.voluntaryContextSwitches - before.voluntaryContextSwitches) / calls).toFixed(2)} ` +
        `${((after.involuntaryContextSwitches - before.involuntaryContextSwitches) / calls).toFixed(2)}\n`);
    }
  } finally {
    await browser.close();
  }
}

run().catch((e) => fail(e.stack || String(e)));
