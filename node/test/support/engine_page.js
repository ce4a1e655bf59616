'use strict';
// Test harness for the page-side engine: one headless browser per test file
// (Chromium over the DevTools protocol, Firefox over WebDriver BiDi), the
// engine bundle from the build registered in every new document the way the
// core registers it, fixture pages from a local HTTP server, and small
// adapters (evaluate, frames, a mouse click, selector and utility calls) that
// the suites use so that they can later run through the core unchanged.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { Browser } = require('./cdp_pipe');
const { FirefoxBrowser, remoteToJson, exceptionText } = require('./firefox_bidi');

const ROOT = path.join(__dirname, '..', '..', '..');
const BUILD_DIR = process.env.KESTRUNE_BUILD_DIR || path.join(ROOT, 'build');

// The engine bundle produced by the build (core/engine).
function engineSource() {
  const file = path.join(BUILD_DIR, 'core', 'engine', 'engine.js');
  if (!fs.existsSync(file)) throw new Error(`${file} is missing: build the project first (cmake --build build)`);
  return fs.readFileSync(file, 'utf8');
}

// The accessibility script from the build, which extends a present engine.
function accessibilitySource() {
  const file = path.join(BUILD_DIR, 'core', 'engine', 'accessibility.js');
  if (!fs.existsSync(file)) throw new Error(`${file} is missing: build the project first (cmake --build build)`);
  return fs.readFileSync(file, 'utf8');
}

// The start-up wrapper that every backend sends around the engine text.
function installScript(engine) {
  return [
    '(async () => {',
    '      if (window.__zq) return window.__zq;',
    '      if (window.__zq_promise) return await window.__zq_promise;',
    '      window.__zq_promise = (async () => {',
    '        try {',
    `          ${engine}`,
    '          return window.__zq;',
    '        } catch (e) {',
    '          window.__zq_promise = null;',
    '          throw e;',
    '        }',
    '      })();',
    '      return await window.__zq_promise;',
    '    })()',
  ].join('\n');
}

// The function through which the core makes utility calls.
const UTILITY_WRAPPER = 'function(isFn, retVal, expr, count, serializedArgs, ...handles) {const parsed = count > 0 ? JSON.parse(serializedArgs) : [];const us = (window.__zq && window.__zq.__us) ||(window.__zq.__us = window.__zq.newUtilityScript());const result = us.evaluate(isFn, retVal, expr, count, ...parsed, ...handles);/* Hybrid sync/async path: if the user\'s expression returns aPromise, chain a .then so CDP\'s awaitPromise:true picks up theresolved value; otherwise return the value directly. The asyncwrapper imposed Promise + microtask overhead on every call,which dominates the bench\'s tight evaluate loop. */if (result && typeof result.then === \'function\') {return result.then(r => {if (retVal) {const encoded = JSON.stringify(r);return encoded === undefined ? null : encoded;}return r;});}if (retVal) {const encoded = JSON.stringify(result);return encoded === undefined ? null : encoded;}return result;}';

// The selector parser, shared with the engine, for turning selector text into parts.
let parserModule;
async function loadParser() {
  parserModule ??= await import(path.join(ROOT, 'core', 'engine', 'src', 'selector', 'parser.js'));
  return parserModule;
}

function startServer() {
  const pages = new Map();
  let counter = 0;
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const page = pages.get(url.pathname);
    if (!page) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'content-type': page.type || 'text/html; charset=utf-8' });
    res.end(page.body);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const base = `http://127.0.0.1:${server.address().port}`;
      resolve({
        base,
        // Serves `body` at a fresh path (or `name`) and returns its URL.
        route(body, name = `/page${++counter}.html`, type = undefined) {
          pages.set(name, { body, type });
          return base + name;
        },
        close: () => new Promise((done) => {
          server.closeAllConnections();
          server.close(done);
        }),
      });
    });
  });
}

// Chromium through the DevTools protocol.
class ChromiumDriver {
  static async open() {
    const browser = await Browser.launch();
    try {
      return new ChromiumDriver(browser, await browser.newPage());
    } catch (e) {
      await browser.close();
      throw e;
    }
  }

  constructor(browser, page) {
    this.browser = browser;
    this.page = page;
  }

  addInitScript(source) {
    return this.page.send('Page.addScriptToEvaluateOnNewDocument', { source, runImmediately: true });
  }

  evaluate(expression, frameId) {
    return this.page.evaluate(expression, frameId);
  }

  navigate(url) {
    return this.page.goto(url);
  }

  frames() {
    return this.page.childFrames();
  }

  async click(x, y) {
    for (const type of ['mouseMoved', 'mousePressed', 'mouseReleased']) {
      await this.page.send('Input.dispatchMouseEvent', { type, x, y, button: 'left', clickCount: 1 });
    }
  }

  // Calls `fn` in the main document with plain `values` and then the objects of
  // `handleExpressions` as arguments, the first of those as `this`.
  async callWithHandles(fn, values, handleExpressions) {
    const ids = [];
    for (const expression of handleExpressions) ids.push(await this.page.evaluateHandle(expression));
    return this.page.callFunction(fn, [...values.map((value) => ({ value })), ...ids.map((objectId) => ({ objectId }))], ids[0]);
  }

  close() {
    return this.browser.close();
  }
}

// Firefox through WebDriver BiDi.
class FirefoxDriver {
  static async open() {
    const browser = await FirefoxBrowser.launch();
    try {
      const { contexts } = await browser.send('browsingContext.getTree', {});
      return new FirefoxDriver(browser, contexts[0].context);
    } catch (e) {
      await browser.close();
      throw e;
    }
  }

  constructor(browser, context) {
    this.browser = browser;
    this.context = context;
  }

  async addInitScript(source) {
    await this.browser.send('script.addPreloadScript', { functionDeclaration: `() => { ${source}; }` });
    await this.evaluate(source);
  }

  async evaluate(expression, frameId) {
    const reply = await this.browser.send('script.evaluate', {
      expression, target: { context: frameId || this.context }, awaitPromise: true, resultOwnership: 'none',
    });
    if (reply.type === 'exception') throw new Error(exceptionText(reply.exceptionDetails));
    return remoteToJson(reply.result);
  }

  navigate(url) {
    return this.browser.send('browsingContext.navigate', { context: this.context, url, wait: 'complete' });
  }

  async frames() {
    const { contexts } = await this.browser.send('browsingContext.getTree', { root: this.context });
    const out = [];
    const walk = (node) => {
      for (const child of node.children || []) {
        out.push({ id: child.context, url: child.url });
        walk(child);
      }
    };
    walk(contexts[0]);
    return out;
  }

  click(x, y) {
    return this.browser.send('input.performActions', {
      context: this.context,
      actions: [{
        type: 'pointer',
        id: 'mouse',
        parameters: { pointerType: 'mouse' },
        actions: [
          { type: 'pointerMove', x: Math.round(x), y: Math.round(y) },
          { type: 'pointerDown', button: 0 },
          { type: 'pointerUp', button: 0 },
        ],
      }],
    });
  }

  async callWithHandles(fn, values, handleExpressions) {
    const target = { context: this.context };
    const refs = [];
    for (const expression of handleExpressions) {
      const reply = await this.browser.send('script.evaluate', { expression, target, awaitPromise: false, resultOwnership: 'root' });
      refs.push({ sharedId: reply.result.sharedId });
    }
    const local = (value) => (value === null ? { type: 'null' } : { type: typeof value, value });
    const reply = await this.browser.send('script.callFunction', {
      functionDeclaration: fn, target, awaitPromise: true, resultOwnership: 'none',
      arguments: [...values.map(local), ...refs], this: refs[0],
    });
    if (reply.type === 'exception') throw new Error(exceptionText(reply.exceptionDetails));
    return remoteToJson(reply.result);
  }

  close() {
    return this.browser.close();
  }
}

const DRIVERS = { chromium: ChromiumDriver, firefox: FirefoxDriver };
const EXECUTABLES = {
  chromium: process.env.KESTRUNE_CHROMIUM || '/usr/bin/chromium',
  firefox: process.env.KESTRUNE_FIREFOX || '/usr/bin/firefox-esr',
};

// The browsers the engine suites run in: KESTRUNE_ENGINE_BROWSERS (a comma
// list), else every one installed.
function engineBrowsers() {
  const wanted = (process.env.KESTRUNE_ENGINE_BROWSERS || 'chromium,firefox').split(',').map((b) => b.trim()).filter(Boolean);
  for (const name of wanted) if (!DRIVERS[name]) throw new Error(`unknown browser "${name}" in KESTRUNE_ENGINE_BROWSERS`);
  return wanted.filter((name) => fs.existsSync(EXECUTABLES[name]));
}

// Opens a browser and a page with the engine registered. Call close() at the end.
async function openEnginePage(browserName = 'chromium') {
  const engine = engineSource();
  const server = await startServer();
  let driver;
  try {
    driver = await DRIVERS[browserName].open();
    await driver.addInitScript(installScript(engine));
    const { parseSelector } = await loadParser();

    const evaluate = (expression, frameId) => driver.evaluate(expression, frameId);
    const partsJson = (selector) => JSON.stringify(parseSelector(selector));

    const api = {
      browserName,
      server,
      engine,
      evaluate,
      partsJson,
      // Loads `html` as a fresh page from the fixture server.
      async setContent(html) {
        await driver.navigate(server.route(`<!doctype html><html><head><meta charset="utf-8"></head><body>${html}</body></html>`));
      },
      goto: (url) => driver.navigate(url),
      // The frames below the main frame as {id, url}; ids go to evaluate().
      frames: () => driver.frames(),
      // A left click at a point of the viewport, through the browser's input.
      click: (x, y) => driver.click(x, y),
      // A utility call with page objects as handles, as the core sends it with
      // handles: the wrapper called with the first handle as `this`.
      utilityWithHandles(isFn, retVal, expression, serializedArgs, handleExpressions) {
        return driver.callWithHandles(UTILITY_WRAPPER,
          [isFn, retVal, expression, serializedArgs.length, JSON.stringify(serializedArgs)], handleExpressions);
      },
      // The engine's selector calls, as the core writes them.
      selCount: (selector, frameId) => evaluate(`window.__zq.selCount(${partsJson(selector)})`, frameId),
      sel: async (selector, frameId) => JSON.parse(await evaluate(`window.__zq.sel(${partsJson(selector)})`, frameId)),
      // A description of every match: "tag#id.text" (see describe()).
      query: (selector, frameId) => evaluate(
        `window.__zq.selAll(${partsJson(selector)}).map(${DESCRIBE})`, frameId),
      selOne: (selector, strict, frameId) => evaluate(
        `(function(){var el=window.__zq.selOne(${partsJson(selector)},${strict ? 'true' : 'false'});return el&&(${DESCRIBE})(el);})()`, frameId),
      normalize: (selector) => evaluate(`window.__zq.normalizeSelector(${partsJson(selector)})`),
      // A utility call as the core makes it: the wrapper applied to the five values.
      utility(isFn, retVal, expression, serializedArgs = []) {
        const text = JSON.stringify(serializedArgs);
        return evaluate(`(${UTILITY_WRAPPER})(${isFn === null ? 'null' : String(isFn)},${retVal},${JSON.stringify(expression)},${serializedArgs.length},${JSON.stringify(text)})`);
      },
      async close() {
        await driver.close();
        await server.close();
      },
    };
    return api;
  } catch (e) {
    if (driver) await driver.close();
    await server.close();
    throw e;
  }
}

// Describes an element in the page: its tag, "#" and its id when it has one.
const DESCRIBE = "function(e){return e.localName+(e.id?'#'+e.id:'');}";

module.exports = {
  openEnginePage, engineBrowsers, installScript, engineSource, accessibilitySource, UTILITY_WRAPPER, loadParser,
};
