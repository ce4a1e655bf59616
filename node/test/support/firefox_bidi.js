'use strict';
// A minimal Firefox driver for tests: launches headless Firefox with WebDriver
// BiDi on a local WebSocket (through the tests' own WebSocket client) and sends
// raw commands. One browser per test file;
// close() ends the whole process group and removes the profile folder.

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { browserExecutable } = require('./browsers');
const { WsClient } = require('./ws_client');

const COMMAND_TIMEOUT_MS = 30000;

const live = new Set();
process.on('exit', () => {
  for (const browser of live) browser.killNow();
});

const PREFS = [
  'user_pref("browser.shell.checkDefaultBrowser", false);',
  'user_pref("datareporting.policy.dataSubmissionEnabled", false);',
  'user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);',
  'user_pref("browser.startup.homepage_override.mstone", "ignore");',
  'user_pref("app.update.disabledForTesting", true);',
  'user_pref("network.captive-portal-service.enabled", false);',
  'user_pref("network.connectivity-service.enabled", false);',
];

class FirefoxBrowser {
  static async launch() {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-test-profile-'));
    fs.writeFileSync(path.join(profile, 'user.js'), PREFS.join('\n'));
    const child = spawn(browserExecutable('firefox').path, ['--headless', '--remote-debugging-port=0', '--profile', profile, '--no-remote', 'about:blank'], {
      stdio: ['ignore', 'ignore', 'pipe'],
      detached: true,
      env: { ...process.env, MOZ_CRASHREPORTER_DISABLE: '1' },
    });
    const browser = new FirefoxBrowser(child, profile);
    live.add(browser);
    try {
      const url = await browser.listening;
      browser.ws = await WsClient.connect(`${url}/session`);
      browser.ws.on('message', (text) => browser.dispatch(JSON.parse(text)));
      browser.ws.on('close', () => browser.failPending('WebSocket closed'));
      await browser.send('session.new', { capabilities: {} });
      return browser;
    } catch (e) {
      await browser.close();
      throw e;
    }
  }

  constructor(child, profile) {
    this.child = child;
    this.profile = profile;
    this.nextId = 1;
    this.pending = new Map();
    this.events = new EventEmitter();
    this.exited = new Promise((resolve) => child.once('exit', resolve));
    let stderr = '';
    this.listening = new Promise((resolve, reject) => {
      child.stderr.on('data', (d) => {
        stderr = (stderr + d).slice(-8000);
        const m = /WebDriver BiDi listening on (ws:\/\/\S+)/.exec(stderr);
        if (m) resolve(m[1]);
      });
      child.once('exit', () => reject(new Error(`firefox exited before listening\n${stderr}`)));
    });
    this.listening.catch(() => {});
  }

  dispatch(message) {
    if (message.id !== undefined) {
      const waiter = this.pending.get(message.id);
      if (!waiter) return;
      this.pending.delete(message.id);
      clearTimeout(waiter.timer);
      if (message.type === 'error') waiter.reject(new Error(`${waiter.method}: ${message.error}: ${message.message}`));
      else waiter.resolve(message.result);
      return;
    }
    if (message.type === 'event') this.events.emit(message.method, message.params);
  }

  failPending(why) {
    for (const { reject, method } of this.pending.values()) reject(new Error(`${why} while waiting for ${method}`));
    this.pending.clear();
  }

  send(method, params = {}) {
    if (!this.ws) return Promise.reject(new Error(`not connected, cannot send ${method}`));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`timed out waiting for ${method}`));
      }, COMMAND_TIMEOUT_MS);
      this.pending.set(id, { resolve, reject, method, timer });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  killNow() {
    try {
      process.kill(-this.child.pid, 'SIGKILL');
    } catch (e) {
      // Already gone.
    }
    fs.rmSync(this.profile, { recursive: true, force: true });
  }

  async close() {
    if (this.ws) {
      await Promise.race([this.send('browser.close').catch(() => {}), new Promise((r) => setTimeout(r, 2000))]);
      this.ws.close();
    }
    try {
      process.kill(-this.child.pid, 'SIGKILL');
    } catch (e) {
      // The group is empty.
    }
    await this.exited;
    live.delete(this);
    fs.rmSync(this.profile, { recursive: true, force: true });
  }
}

// A BiDi remote value as plain JSON (undefined for undefined).
function remoteToJson(v) {
  switch (v.type) {
    case 'undefined': return undefined;
    case 'null': return null;
    case 'string': case 'boolean': return v.value;
    case 'number':
      if (v.value === 'NaN') return NaN;
      if (v.value === '-0') return -0;
      if (v.value === 'Infinity') return Infinity;
      if (v.value === '-Infinity') return -Infinity;
      return v.value;
    case 'array': return v.value.map(remoteToJson);
    case 'object': return Object.fromEntries(v.value.map(([k, item]) => [typeof k === 'string' ? k : remoteToJson(k), remoteToJson(item)]));
    default: return { type: v.type };
  }
}

function exceptionText(details) {
  const text = details && typeof details.text === 'string' ? details.text : '';
  return text || 'Evaluation error';
}

module.exports = { FirefoxBrowser, remoteToJson, exceptionText };
