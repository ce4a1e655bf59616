'use strict';
// The Page class's property table: exactly its names, in byte order, four of them getters,
// every one writable (or a getter), enumerable and configurable.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');

const k = require(path.join(__dirname, '..', '..'));

const NAMES = [
  '$', '$$', 'addInitScript', 'addLocatorHandler', 'addScriptTag', 'addStyleTag', 'ariaSnapshot', 'bringToFront',
  'cancelPickLocator', 'check', 'click', 'clickAt', 'clickAtOpts', 'close', 'content', 'context',
  'dblclick', 'defaultTimeout', 'dispatchEvent', 'dragAndDrop', 'emulateMedia', 'evaluate', 'evaluateHandle', 'exposeFunction',
  'fill', 'focus', 'frame', 'frameLocator', 'frames', 'getAttribute', 'getByAltText', 'getByLabel',
  'getByPlaceholder', 'getByRole', 'getByTestId', 'getByText', 'getByTitle', 'goBack', 'goForward', 'goto',
  'hideHighlight', 'hover', 'innerHtml', 'innerText', 'inputValue', 'isChecked', 'isClosed', 'isDisabled',
  'isEditable', 'isEnabled', 'isHidden', 'isVisible', 'keyboard', 'locator', 'mainFrame', 'markdown',
  'metrics', 'mouse', 'mouseDown', 'mouseUp', 'mouseWheel', 'moveMouse', 'moveMouseSmooth', 'off',
  'on', 'once', 'pdf', 'pickLocator', 'press', 'pressKey', 'querySelector', 'querySelectorAll',
  'reload', 'removeAllListeners', 'removeInitScript', 'removeLocatorHandler', 'route', 'routeFromHAR', 'screenshot', 'screenshotElement',
  'selectOption', 'setChecked', 'setContent', 'setDefaultNavigationTimeout', 'setDefaultTimeout', 'setExtraHttpHeaders', 'setInputFiles', 'setViewportSize',
  'snapshotForAI', 'startScreencast', 'startTracing', 'stopScreencast', 'stopTracing', 'storageState', 'tap', 'textContent',
  'title', 'touchscreen', 'typeStr', 'typeText', 'uncheck', 'unroute', 'unrouteAll', 'url',
  'video', 'viewportSize', 'waitForEvent', 'waitForFunction', 'waitForLoadState', 'waitForNavigation', 'waitForRequest', 'waitForResponse',
  'waitForSelector', 'waitForTimeout', 'waitForUrl',
];
const GETTERS = ['defaultTimeout', 'keyboard', 'mouse', 'touchscreen'];

test('Page lists exactly its 115 members in byte order, four of them getters', () => {
  assert.strictEqual(NAMES.length, 115);
  const byteOrder = [...NAMES].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  assert.deepStrictEqual(NAMES, byteOrder);
  assert.deepStrictEqual(Object.getOwnPropertyNames(k.Page.prototype), ['constructor', ...NAMES]);
  for (const name of NAMES) {
    const d = Object.getOwnPropertyDescriptor(k.Page.prototype, name);
    const getter = GETTERS.includes(name);
    assert.strictEqual(typeof (getter ? d.get : d.value), 'function', name);
    assert.strictEqual(d.set, undefined, name);
    assert.deepStrictEqual([d.enumerable, d.configurable, getter || d.writable], [true, true, true], name);
  }
  assert.notStrictEqual(k.Page.prototype.$, k.Page.prototype.querySelector);
  assert.throws(() => new k.Page(), { message: 'Class contains no `constructor`, can not new it!' });
});
