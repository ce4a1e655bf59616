'use strict';
// A minimal Chromium driver for tests: launches headless Chromium with the
// DevTools protocol on a pipe (fds 3 and 4, NUL-terminated JSON messages) and
// sends raw commands. One browser per test file; close() ends the whole
// process group and removes the profile folder.

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const CHROMIUM = process.env.KESTRUNE_CHROMIUM || '/usr/bin/chromium';
const COMMAND_TIMEOUT_MS = 30000;

const live = new Set();
process.on('exit', () => {
  for (const browser of live) browser.killNow();
});

class Browser extends EventEmitter {
  static async launch() {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-test-profile-'));
    const args = [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run', `--user-data-dir=${profile}`,
      '--remote-debugging-pipe', 'about:blank',
    ];
    const child = spawn(CHROMIUM, args, {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'],
      detached: true,
    });
    const browser = new Browser(child, profile);
    live.add(browser);
    await browser.send('Target.setDiscoverTargets', { discover: true });
    return browser;
  }

  constructor(child, profile) {
    super();
    this.child = child;
    this.profile = profile;
    this.nextId = 1;
    this.pending = new Map();
    this.closed = false;
    this.stderr = '';
    this.exited = new Promise((resolve) => child.once('exit', resolve));
    child.stderr.on('data', (d) => {
      this.stderr = (this.stderr + d).slice(-4000);
    });
    this.writer = child.stdio[3];
    let buffer = Buffer.alloc(0);
    child.stdio[4].on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      for (let end = buffer.indexOf(0); end !== -1; end = buffer.indexOf(0)) {
        const text = buffer.subarray(0, end).toString('utf8');
        buffer = buffer.subarray(end + 1);
        this.dispatch(JSON.parse(text));
      }
    });
    child.once('exit', () => {
      this.closed = true;
      for (const { reject, method } of this.pending.values()) {
        reject(new Error(`browser exited while waiting for ${method}\n${this.stderr}`));
      }
      this.pending.clear();
    });
    this.writer.on('error', () => {});
  }

  dispatch(message) {
    if (message.id !== undefined) {
      const waiter = this.pending.get(message.id);
      if (!waiter) return;
      this.pending.delete(message.id);
      clearTimeout(waiter.timer);
      if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
      else waiter.resolve(message.result);
      return;
    }
    this.emit('event', message);
  }

  send(method, params = {}, sessionId = undefined) {
    if (this.closed) return Promise.reject(new Error(`browser closed, cannot send ${method}`));
    const id = this.nextId++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`timed out waiting for ${method}`));
      }, COMMAND_TIMEOUT_MS);
      this.pending.set(id, { resolve, reject, method, timer });
      this.writer.write(JSON.stringify(message) + '\0');
    });
  }

  // Resolves with the first event of `method` (in `sessionId`) that `predicate` accepts.
  waitForEvent(method, sessionId, predicate = () => true) {
    return new Promise((resolve) => {
      const listener = (message) => {
        if (message.method !== method || message.sessionId !== sessionId || !predicate(message.params)) return;
        this.off('event', listener);
        resolve(message.params);
      };
      this.on('event', listener);
    });
  }

  async newPage() {
    const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
    const page = new Page(this, targetId, sessionId);
    await page.init();
    return page;
  }

  killNow() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      try {
        process.kill(-this.child.pid, 'SIGKILL');
      } catch (e) {
        // Already gone.
      }
    }
    fs.rmSync(this.profile, { recursive: true, force: true });
  }

  async close() {
    if (!this.closed) {
      this.send('Browser.close').catch(() => {});
      const timeout = new Promise((resolve) => setTimeout(resolve, 5000, 'timeout'));
      if ((await Promise.race([this.exited, timeout])) === 'timeout') {
        process.kill(-this.child.pid, 'SIGKILL');
        await this.exited;
      }
    }
    // The browser's helpers share its process group; make sure none is left.
    try {
      process.kill(-this.child.pid, 'SIGKILL');
    } catch (e) {
      // The group is empty.
    }
    live.delete(this);
    fs.rmSync(this.profile, { recursive: true, force: true });
  }
}

class Page {
  constructor(browser, targetId, sessionId) {
    this.browser = browser;
    this.targetId = targetId;
    this.sessionId = sessionId;
    this.contexts = new Map(); // frame id -> default execution context id
    browser.on('event', (m) => {
      if (m.sessionId !== sessionId) return;
      if (m.method === 'Runtime.executionContextCreated') {
        const aux = m.params.context.auxData || {};
        if (aux.isDefault && aux.frameId) this.contexts.set(aux.frameId, m.params.context.id);
      } else if (m.method === 'Runtime.executionContextsCleared') {
        this.contexts.clear();
      }
    });
  }

  async init() {
    await this.send('Page.enable');
    await this.send('Runtime.enable');
    const { frameTree } = await this.send('Page.getFrameTree');
    this.mainFrameId = frameTree.frame.id;
  }

  send(method, params) {
    return this.browser.send(method, params, this.sessionId);
  }

  async goto(url) {
    const loaded = this.browser.waitForEvent('Page.loadEventFired', this.sessionId);
    const reply = await this.send('Page.navigate', { url });
    if (reply.errorText) throw new Error(`navigation to ${url} failed: ${reply.errorText}`);
    await loaded;
  }

  // The frames below the main frame, as {id, url, name}, in tree order.
  async childFrames() {
    const { frameTree } = await this.send('Page.getFrameTree');
    const out = [];
    const walk = (node) => {
      for (const child of node.childFrames || []) {
        out.push({ id: child.frame.id, url: child.frame.url, name: child.frame.name });
        walk(child);
      }
    };
    walk(frameTree);
    return out;
  }

  // Evaluates an expression by value (promises awaited) in the main frame or
  // in the frame `frameId`; a page exception becomes a thrown Error.
  async evaluate(expression, frameId = undefined) {
    const params = { expression, returnByValue: true, awaitPromise: true };
    if (frameId) {
      const contextId = this.contexts.get(frameId);
      if (contextId === undefined) throw new Error(`no execution context for frame ${frameId}`);
      params.contextId = contextId;
    }
    const reply = await this.send('Runtime.evaluate', params);
    if (reply.exceptionDetails) throw new Error(exceptionText(reply.exceptionDetails));
    return reply.result.value;
  }

  // Calls `functionDeclaration` with `args` (CDP call arguments) in the main world.
  async callFunction(functionDeclaration, args, objectId = undefined) {
    const params = { functionDeclaration, arguments: args, returnByValue: true, awaitPromise: true };
    if (objectId) params.objectId = objectId;
    else params.executionContextId = this.contexts.get(this.mainFrameId);
    const reply = await this.send('Runtime.callFunctionOn', params);
    if (reply.exceptionDetails) throw new Error(exceptionText(reply.exceptionDetails));
    return reply.result.value;
  }

  // The remote object id of the value of an expression (not by value).
  async evaluateHandle(expression) {
    const reply = await this.send('Runtime.evaluate', { expression, returnByValue: false });
    if (reply.exceptionDetails) throw new Error(exceptionText(reply.exceptionDetails));
    return reply.result.objectId;
  }
}

function exceptionText(details) {
  const text = typeof details.text === 'string' ? details.text : '';
  const exception = details.exception || {};
  const description = typeof exception.description === 'string' ? exception.description
    : typeof exception.value === 'string' ? exception.value : '';
  if (text && description) return `${text}: ${description}`;
  return text || description || 'Evaluation error';
}

module.exports = { Browser, Page };
