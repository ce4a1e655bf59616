// The JavaScript column of the command-path benchmark: the operations of the
// raw-protocol floor (bench/floor) through kestrune's public API, as a user's
// script calls it, awaited one after another on the JavaScript thread.
//
// Usage: node bench/js/kestrune_bench.js --url URL [--chromium PATH | --firefox PATH] [--scale F] [--only OPS]
// URL is a small page on the loopback interface with a button #b; OPS a
// comma-separated subset of memory,launch,evaluate,evalfn,burst,press,click,goto,screenshot.
// Output: the lines of bench/common/samples.hpp with the mode "kestrune";
// the memory run also writes a bare `node` process's resident set with the
// mode "node".
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const kestrune = require(path.join(__dirname, '..', '..'));

// The flags the tests (and the other two programs) give Debian's chromium; the
// library adds its own fixed flags. Firefox gets the library's arguments alone.
const BROWSER_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--no-first-run', '--disable-dev-shm-usage'];

// Repetitions per operation, as in bench/common/samples.hpp; `settle` is the time (ms) of
// unrecorded `1+1` evaluations before the first timed row.
const COUNTS = { evaluate: 500, press: 200, click: 100, goto: 40, screenshot: 30, launch: 5, burst: 200, warmup: 50, settle: 3000 };

// The event-burst row, as bench/common/samples.hpp defines it: every BURST_EVALUATES timed
// evaluations share one burst of 170 loopback requests, started (untimed) before the first
// and waited for (untimed) after the last.
const BURST_EVALUATES = 5;
const BURST_START = "(() => { window.__bench_burst = Promise.all(Array.from({ length: 170 }, " +
  "(_, i) => fetch('/ping?b=' + i).then((r) => r.text()))); return 0; })()";
const BURST_END = 'window.__bench_burst.then(() => 0)';
const PAGES = 10;  // pages open when memory is read

function fail(message) {
  process.stderr.write(`kestrune_bench.js: ${message}\n`);
  process.exit(1);
}

function parse(argv) {
  const o = { url: '', browser: 'chromium', executable: '/usr/bin/chromium', scale: 1, only: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) fail(`missing value after ${a}`);
      return argv[++i];
    };
    if (a === '--url') o.url = value();
    else if (a === '--chromium') Object.assign(o, { browser: 'chromium', executable: value() });
    else if (a === '--firefox') Object.assign(o, { browser: 'firefox', executable: value() });
    else if (a === '--scale') o.scale = Number(value());
    else if (a === '--only') o.only = new Set(value().split(',').filter(Boolean));
    else fail(`unknown argument ${a}`);
  }
  if (!o.url) fail('--url is required');
  try {
    fs.accessSync(o.executable, fs.constants.X_OK);
  } catch {
    fail(`no ${o.browser} at ${o.executable}`);
  }
  if (!(o.scale > 0)) fail('--scale must be positive');
  return o;
}

const opts = parse(process.argv.slice(2));
const wants = (op) => !opts.only || opts.only.has(op);
const counts = Object.fromEntries(Object.entries(COUNTS).map(([k, n]) => [k, Math.max(1, Math.floor(n * opts.scale))]));

// Samples of one operation in one mode, printed as bench/common/samples.hpp
// prints them (the usage line: this process's CPU time and context switches per
// recorded operation, between the first sample's end and the last one's).
class Samples {
  constructor(operation, mode = 'kestrune') {
    this.operation = operation;
    this.mode = mode;
    this.values = [];
  }

  add(value) {
    if (this.values.length === 0) this.first = process.resourceUsage();
    this.values.push(value);
    this.last = process.resourceUsage();
  }

  summary() {
    const n = this.values.length;
    if (n === 0) return;
    const sorted = [...this.values].sort((a, b) => a - b);
    const median = n % 2 ? sorted[(n - 1) / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    // The sample lines go out with the summary, as the C++ programs' buffered
    // output does: no write between two timed calls.
    let text = this.values.map((v) => `sample ${this.operation} ${this.mode} ${v.toFixed(1)}\n`).join('');
    text += `# ${this.operation} ${this.mode} n=${n} median=${median.toFixed(1)} min=${sorted[0].toFixed(1)}\n`;
    if (n > 1) {
      const k = n - 1;
      const cpu = (u) => u.userCPUTime + u.systemCPUTime;
      text += `usage ${this.operation} ${this.mode} ${((cpu(this.last) - cpu(this.first)) / k).toFixed(1)} ` +
        `${((this.last.voluntaryContextSwitches - this.first.voluntaryContextSwitches) / k).toFixed(2)} ` +
        `${((this.last.involuntaryContextSwitches - this.first.involuntaryContextSwitches) / k).toFixed(2)}\n`;
    }
    process.stdout.write(text);
  }
}

const micros = (t0) => Number(process.hrtime.bigint() - t0) / 1000;

// Times `count` calls of `once` after `warmup` unrecorded ones.
async function timed(operation, warmup, count, once) {
  const s = new Samples(operation);
  for (let i = 0; i < warmup + count; i++) {
    const t0 = process.hrtime.bigint();
    await once(i);
    if (i >= warmup) s.add(micros(t0));
  }
  s.summary();
}

const launch = () => (opts.browser === 'firefox'
  ? kestrune.firefox().launch({ executablePath: opts.executable })
  : kestrune.chromium().launch({ executablePath: opts.executable, args: BROWSER_FLAGS }));
const nthUrl = (i) => `${opts.url}${opts.url.includes('?') ? '&' : '?'}n=${i}`;

// ---- memory ---------------------------------------------------------------------------

// A /proc file's "<key>: <n> kB" value, or 0.
function procKb(file, key) {
  try {
    const match = fs.readFileSync(file, 'utf8').match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'));
    return match ? Number(match[1]) : 0;
  } catch {
    return 0;  // ended meanwhile
  }
}

// Every process below `root`.
function descendants(root) {
  const children = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue;
    }
    // "pid (comm) state ppid ...": the command may hold spaces and brackets.
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(name));
  }
  const out = [];
  const todo = [root];
  while (todo.length) {
    for (const child of children.get(todo.pop()) ?? []) {
      out.push(child);
      todo.push(child);
    }
  }
  return out;
}

async function memoryRun() {
  const browser = await launch();
  try {
    for (let i = 0; i < PAGES; i++) {
      const page = await browser.newPage();
      await page.goto(opts.url);
    }
    const rss = new Samples('rss');
    rss.add(procKb('/proc/self/status', 'VmRSS'));
    rss.summary();
    const pss = new Samples('pss');
    pss.add(descendants(process.pid).reduce((sum, pid) => sum + procKb(`/proc/${pid}/smaps_rollup`, 'Pss'), 0));
    pss.summary();
  } finally {
    await browser.close();
  }
  // The baseline: a node process that has loaded nothing.
  const bare = new Samples('rss', 'node');
  const script = "process.stdout.write(require('fs').readFileSync('/proc/self/status', 'utf8').match(/^VmRSS:\\s+(\\d+)/m)[1])";
  bare.add(Number(execFileSync(process.execPath, ['-e', script], { encoding: 'utf8' })));
  bare.summary();
}

// ---- the runs -------------------------------------------------------------------------

async function launchRuns() {
  const s = new Samples('launch');
  for (let i = 0; i < 1 + counts.launch; i++) {
    const t0 = process.hrtime.bigint();
    const browser = await launch();
    await browser.newPage();
    const took = micros(t0);
    await browser.close();
    if (i >= 1) s.add(took);
  }
  s.summary();
}

async function operationRuns() {
  const browser = await launch();
  try {
    const page = await browser.newPage();
    await page.goto(opts.url);
    for (const settled = Date.now() + counts.settle; Date.now() < settled;) await page.evaluate('1+1');
    if (wants('evaluate')) {
      await timed('evaluate', counts.warmup, counts.evaluate, async () => {
        if ((await page.evaluate('1+1')) !== 2) throw new Error('1+1 did not give 2');
      });
    }
    if (wants('evalfn')) {
      // The form users write: a function.
      await timed('evalfn', counts.warmup, counts.evaluate, async () => {
        if ((await page.evaluate(() => 1 + 1)) !== 2) throw new Error('() => 1 + 1 did not give 2');
      });
    }
    if (wants('burst')) {
      const s = new Samples('burst');
      const group = BURST_EVALUATES;
      const warmup = 2 * group;
      const count = Math.ceil(counts.burst / group) * group;  // no burst left open
      for (let i = 0; i < warmup + count; i++) {
        if (i % group === 0) await page.evaluate(BURST_START);
        const t0 = process.hrtime.bigint();
        if ((await page.evaluate('1+1')) !== 2) throw new Error('1+1 did not give 2');
        const took = micros(t0);
        if (i % group === group - 1) await page.evaluate(BURST_END);
        if (i >= warmup) s.add(took);
      }
      s.summary();
    }
    if (wants('press')) {
      // One pair: a press and a release at the mouse's position (100, 100), each one round
      // trip.
      await page.mouse.move(100, 100);
      await timed('press', counts.warmup, counts.press, async () => {
        await page.mouse.down();
        await page.mouse.up();
      });
    }
    if (wants('click')) {
      const button = page.locator('#b');
      await timed('click', counts.warmup, counts.click, () => button.click());
    }
    if (wants('goto')) await timed('goto', 5, counts.goto, (i) => page.goto(nthUrl(i)));
    if (wants('screenshot')) {
      await timed('screenshot', 3, counts.screenshot, async () => {
        const png = await page.screenshot();
        if (png.length < 8 || png[1] !== 0x50) throw new Error('screenshot is not a PNG');
      });
    }
  } finally {
    await browser.close();
  }
}

(async () => {
  if (wants('memory')) await memoryRun();
  if (wants('launch')) await launchRuns();
  if (['evaluate', 'evalfn', 'burst', 'press', 'click', 'goto', 'screenshot'].some(wants)) await operationRuns();
})().catch((e) => fail(e.stack || String(e)));
