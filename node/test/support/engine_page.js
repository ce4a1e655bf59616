'use strict';
// Test harness for the page-side engine: one headless browser per test file,
// fixture pages from a local HTTP server, and small adapters (evaluate,
// frames, a mouse click, selector and utility calls) that the suites use.
//
// Chromium runs through the core: the test add-on's CorePage launches it with
// the core's launcher, opens the page with the core's new_page (which
// registers the engine in every document) and makes every call through the
// core's page operations. Firefox runs through a test-only WebDriver BiDi
// client, with the engine registered the way the core registers it, until the
// core speaks BiDi itself.

const fs = require('node:fs');
const http = require('node:http');
const { browserExecutable, presentBrowsers } = require('./browsers');
const { FirefoxBrowser, remoteToJson, exceptionText } = require('./firefox_bidi');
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

// Chromium through the core.
class ChromiumDriver {
  static async open() {
    return new ChromiumDriver(await CorePage().open(browserExecutable('chromium').path));
  }

  constructor(page) {
    this.page = page;
    // The core registered the engine when it made the page.
    this.registersEngine = true;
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

  pointer(actions) {
    return this.browser.send('input.performActions', {
      context: this.context,
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }],
    });
  }

  mouseMove(x, y) {
    return this.pointer([{ type: 'pointerMove', x: Math.round(x), y: Math.round(y) }]);
  }

  // The browser counts the presses of a double click itself.
  mouseButton(down, x, y) {
    return this.pointer([
      { type: 'pointerMove', x: Math.round(x), y: Math.round(y) },
      { type: down ? 'pointerDown' : 'pointerUp', button: 0 },
    ]);
  }

  // One sequence, so that the browser counts the second press as a double click.
  dblclick(x, y) {
    const press = [{ type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }];
    return this.pointer([{ type: 'pointerMove', x: Math.round(x), y: Math.round(y) }, ...press, ...press]);
  }

  press(keys) {
    const parts = keys.length > 1 && keys.includes('+') ? keys.split('+') : [keys];
    const values = parts.map((k) => WEBDRIVER_KEYS[k] ?? k);
    return this.browser.send('input.performActions', {
      context: this.context,
      actions: [{
        type: 'key',
        id: 'keyboard',
        actions: [
          ...values.map((value) => ({ type: 'keyDown', value })),
          ...values.reverse().map((value) => ({ type: 'keyUp', value })),
        ],
      }],
    });
  }

  // A page function on a message channel of the session.
  async collect(name) {
    this.calls ??= new Map();
    if (!this.listening) {
      this.listening = true;
      await this.browser.send('session.subscribe', { events: ['script.message'] });
      this.browser.events.on('script.message', ({ channel, data }) => {
        const list = this.calls.get(channel);
        if (list) list.push(remoteToJson(data));
      });
    }
    this.calls.set(name, []);
    const install = `(send) => { window[${JSON.stringify(name)}] = (...args) => { send(args.length ? JSON.stringify(args[0]) : 'undefined'); return Promise.resolve(null); }; }`;
    const channel = { type: 'channel', value: { channel: name } };
    await this.browser.send('script.addPreloadScript', { functionDeclaration: install, arguments: [channel] });
    await this.browser.send('script.callFunction', {
      functionDeclaration: install, target: { context: this.context }, awaitPromise: false, arguments: [channel],
    });
  }

  collected(name) {
    return (this.calls?.get(name) ?? []).map((text) => (text === 'undefined' ? undefined : JSON.parse(text)));
  }

  // A utility call with page objects as handles, as the core sends it with
  // handles: the wrapper called with the first handle as `this`.
  utilityWithHandles(isFn, retVal, expression, serializedArgs, handleExpressions) {
    return this.callWithHandles(utilityWrapper(),
      [isFn, retVal, expression, serializedArgs.length, JSON.stringify(serializedArgs)], handleExpressions);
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

// The WebDriver code points of the named keys the suites press.
const WEBDRIVER_KEYS = {
  Backspace: '\uE003', Tab: '\uE004', Enter: '\uE007', Shift: '\uE008', Control: '\uE009', Alt: '\uE00A',
  Escape: '\uE00C', PageUp: '\uE00E', PageDown: '\uE00F', End: '\uE010', Home: '\uE011', ArrowLeft: '\uE012',
  ArrowUp: '\uE013', ArrowRight: '\uE014', ArrowDown: '\uE015', Delete: '\uE017', Meta: '\uE03D',
};

const DRIVERS = { chromium: ChromiumDriver, firefox: FirefoxDriver };

// The browsers the engine suites run in: KESTRUNE_ENGINE_BROWSERS (a comma
// list), else all of them. One that is missing is skipped with the reason, or
// fails the file in CI.
function engineBrowsers() {
  const wanted = (process.env.KESTRUNE_ENGINE_BROWSERS || 'chromium,firefox').split(',').map((b) => b.trim()).filter(Boolean);
  for (const name of wanted) if (!DRIVERS[name]) throw new Error(`unknown browser "${name}" in KESTRUNE_ENGINE_BROWSERS`);
  return presentBrowsers(wanted);
}

// Opens a browser and a page with the engine registered. Call close() at the end.
async function openEnginePage(browserName = 'chromium') {
  const engine = engineSource();
  const server = await startServer();
  let driver;
  try {
    driver = await DRIVERS[browserName].open();
    if (!driver.registersEngine) await driver.addInitScript(installScript(engine));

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
        if (driver.dblclick) return driver.dblclick(x, y);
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
      coreUtility: driver.coreUtility ? driver.coreUtility.bind(driver) : undefined,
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
