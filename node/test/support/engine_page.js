'use strict';
// Test harness for the page-side engine: one headless browser per test file,
// fixture pages from a local HTTP server, and small adapters (evaluate,
// frames, a mouse click, selector and utility calls) that the suites use.
//
// Chromium and Firefox run through the core (CoreDriver below).

const fs = require('node:fs');
const http = require('node:http');
const { browserExecutable, testBrowsers } = require('./browsers');
const testAddon = require('./test_addon');

let corePageClass;
function CorePage() {
  corePageClass ??= testAddon.load().CorePage;
  return corePageClass;
}

// The engine text embedded in the core.
function engineSource() {
  return CorePage().engineSource();
}

// The accessibility script embedded in the core, which extends a present engine.
function accessibilitySource() {
  return CorePage().accessibilityScript();
}

// A page script or expression embedded in the core: "highlightSupport",
// "picker", "recorder", "toolHelpers", "pickerPoll" or "hideHighlight".
function pageScript(name) {
  return CorePage().pageScript(name);
}

// Whether the core's JavaScript code generator takes a locator text as written.
function isPlainLocatorChain(text) {
  return CorePage().isPlainLocatorChain(text);
}

// The start-up wrapper the core registers around the engine text.
function installScript(engine) {
  return CorePage().engineStartupSource(engine);
}

// The function through which the core makes utility calls.
function utilityWrapper() {
  return CorePage().utilityWrapper();
}

// The part list the core writes for a selector text.
function selectorParts(selector) {
  return CorePage().selectorParts(selector);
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

// A browser through the core: the test add-on's CorePage launches it with the
// core's launcher, opens the page with the core's new_page (which registers the
// engine in every document) and makes every call through the core's page
// operations.
class CoreDriver {
  static async open(browserName) {
    return new CoreDriver(await CorePage().open(browserExecutable(browserName).path, browserName));
  }

  constructor(page) {
    this.page = page;
  }

  async evaluate(expression, frameId) {
    const text = await this.page.evaluate(expression, frameId);
    return text === undefined ? undefined : JSON.parse(text);
  }

  navigate(url) {
    return this.page.goto(url);
  }

  // The child frames, once the core knows a script context for each: the
  // page's event tasks record contexts as the browser reports them, which may
  // be a moment after the load.
  async frames() {
    const frames = JSON.parse(await this.page.frames())
      .filter((f) => f.parentId !== null)
      .map(({ id, url }) => ({ id, url }));
    for (const { id } of frames) {
      for (let attempt = 0; ; attempt++) {
        try {
          await this.page.evaluate('0', id);
          break;
        } catch (e) {
          if (attempt >= 100 || !/No execution context found/.test(e.message)) throw e;
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
      }
    }
    return frames;
  }

  click(x, y) {
    return this.page.click(x, y);
  }

  mouseMove(x, y) {
    return this.page.mouseMove(x, y);
  }

  mouseButton(down, x, y, clickCount) {
    return this.page.mouseButton(down, x, y, clickCount);
  }

  press(keys) {
    return this.page.press(keys);
  }

  collect(name) {
    return this.page.collect(name);
  }

  collected(name) {
    return JSON.parse(this.page.collected(name)).map((text) => (text === 'undefined' ? undefined : JSON.parse(text)));
  }

  addInitScript(source) {
    return this.page.addInitScript(source);
  }

  // A utility call made by the core: `serializedArgs` read by the core's
  // reader, the page objects of `handleExpressions` passed as handles. The
  // reply is {value: the core's text of the value} or {handle, isElement}.
  async coreUtility(isFn, retVal, expression, serializedArgs = [], handleExpressions = [], frameId = undefined) {
    return JSON.parse(await this.page.utility(isFn, retVal, expression, JSON.stringify(serializedArgs),
      handleExpressions, frameId));
  }

  async utilityWithHandles(isFn, retVal, expression, serializedArgs, handleExpressions) {
    const reply = await this.coreUtility(isFn, retVal, expression, serializedArgs, handleExpressions);
    return reply.value;
  }

  close() {
    return this.page.close();
  }
}

// The browsers the engine suites run in: those of the run (see browsers.js).
function engineBrowsers() {
  return testBrowsers();
}

// Opens a browser and a page with the engine registered. Call close() at the end.
async function openEnginePage(browserName = 'chromium') {
  const engine = engineSource();
  const server = await startServer();
  let driver;
  try {
    driver = await CoreDriver.open(browserName);

    const evaluate = (expression, frameId) => driver.evaluate(expression, frameId);
    const partsJson = (selector) => selectorParts(selector);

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
      // Trusted input: the pointer moved to a viewport point; the left button
      // pressed or released there (the clickCount-th press of a click); a
      // double click; a key or combination ("Control+a"); text typed key by key.
      mouseMove: (x, y) => driver.mouseMove(x, y),
      mouseButton: (down, x, y, clickCount = 1) => driver.mouseButton(down, x, y, clickCount),
      async dblclick(x, y) {
        for (const count of [1, 2]) {
          await driver.mouseButton(true, x, y, count);
          await driver.mouseButton(false, x, y, count);
        }
      },
      press: (keys) => driver.press(keys),
      async type(text) {
        for (const c of text) await driver.press(c);
      },
      // A page function `name` that records its first argument on this side;
      // collected(name) lists the arguments so far, waitForCollected waits
      // until there are at least `count`.
      collect: (name) => driver.collect(name),
      collected: (name) => driver.collected(name),
      async waitForCollected(name, count, timeoutMs = 10000) {
        const deadline = Date.now() + timeoutMs;
        for (;;) {
          const values = driver.collected(name);
          if (values.length >= count) return values;
          if (Date.now() > deadline) throw new Error(`${name}: ${values.length} of ${count} calls: ${JSON.stringify(values)}`);
          await new Promise((resolve) => setTimeout(resolve, 20));
        }
      },
      // A script run in every new document of the page, after the engine.
      addInitScript: (source) => driver.addInitScript(source),
      // A utility call with page objects as handles; the value's text.
      utilityWithHandles: (isFn, retVal, expression, serializedArgs, handleExpressions) =>
        driver.utilityWithHandles(isFn, retVal, expression, serializedArgs, handleExpressions),
      // A utility call made by the core itself, where the page is driven by it.
      coreUtility: driver.coreUtility.bind(driver),
      // The engine's selector calls, as the core writes them.
      selCount: (selector, frameId) => evaluate(`window.__zq.selCount(${partsJson(selector)})`, frameId),
      sel: async (selector, frameId, token = 't') =>
        JSON.parse(await evaluate(`window.__zq.sel(${partsJson(selector)}, ${JSON.stringify(token)})`, frameId)),
      // A description of every match: "tag#id.text" (see describe()).
      query: (selector, frameId) => evaluate(
        `window.__zq.selAll(${partsJson(selector)}).map(${DESCRIBE})`, frameId),
      selOne: (selector, strict, frameId) => evaluate(
        `(function(){var el=window.__zq.selOne(${partsJson(selector)},${strict ? 'true' : 'false'});return el&&(${DESCRIBE})(el);})()`, frameId),
      normalize: (selector) => evaluate(`window.__zq.normalizeSelector(${partsJson(selector)})`),
      // The utility wrapper applied to the five values, evaluated in the page:
      // the engine's own text of the value.
      utility(isFn, retVal, expression, serializedArgs = []) {
        const text = JSON.stringify(serializedArgs);
        return evaluate(`(${utilityWrapper()})(${isFn === null ? 'null' : String(isFn)},${retVal},${JSON.stringify(expression)},${serializedArgs.length},${JSON.stringify(text)})`);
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
  openEnginePage, engineBrowsers, installScript, engineSource, accessibilitySource, utilityWrapper, selectorParts,
  pageScript, isPlainLocatorChain,
};
