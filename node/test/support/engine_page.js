'use strict';
// Test harness for the page-side engine: one headless Chromium per test file,
// the engine bundle from the build registered the way the core registers it,
// fixture pages from a local HTTP server, and small adapters (evaluate,
// selector calls, utility calls) that the suites use so that they can later
// run through the core unchanged.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { Browser } = require('./cdp_pipe');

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

// Opens a browser and a page with the engine registered. Call close() at the end.
async function openEnginePage() {
  const engine = engineSource();
  const server = await startServer();
  let browser;
  try {
    browser = await Browser.launch();
    const page = await browser.newPage();
    await page.send('Page.addScriptToEvaluateOnNewDocument', { source: installScript(engine), runImmediately: true });
    const { parseSelector } = await loadParser();

    const evaluate = (expression, frameId) => page.evaluate(expression, frameId);
    const partsJson = (selector) => JSON.stringify(parseSelector(selector));

    const api = {
      browser,
      page,
      server,
      engine,
      evaluate,
      partsJson,
      // Loads `html` as a fresh page from the fixture server.
      async setContent(html) {
        await page.goto(server.route(`<!doctype html><html><head><meta charset="utf-8"></head><body>${html}</body></html>`));
      },
      async goto(url) {
        await page.goto(url);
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
        await browser.close();
        await server.close();
      },
    };
    return api;
  } catch (e) {
    if (browser) await browser.close();
    await server.close();
    throw e;
  }
}

// Describes an element in the page: its tag, "#" and its id when it has one.
const DESCRIBE = "function(e){return e.localName+(e.id?'#'+e.id:'');}";

module.exports = { openEnginePage, installScript, engineSource, accessibilitySource, UTILITY_WRAPPER, loadParser };
