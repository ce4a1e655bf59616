// The page-side engine: defines window.__zq once per document. The build wraps
// this module so that the script returns at once where window.__zq exists.

import {
  awaitStates, checkElementStates, clearAndDispatch, clickPrep, fillValue, getChecked, isActionable, selectOptions,
  toTopLevel,
} from './actions.js';
import { incrementalAriaSnapshot, markIframeByAriaRef } from './aria/snapshot.js';
import {
  addHighlight, addSelectorHighlight, hideHighlight, Highlighter, removeSelectorHighlight,
} from './highlight.js';
import { finalizeHitInterceptor, installHitInterceptor } from './hit.js';
import { exec, sel, selAll, selCount, selOne, selUnmark } from './selector/query.js';
import { generateSelector, normalizeSelector } from './selector/generate.js';
import { asLocator } from './selector/locator_text.js';
import { parseSelector } from './selector/parser.js';
import { assertOwnBuiltins, getBoundingClientRect, jsonText } from './builtins.js';
import { newUtilityScript, parseValue, serializeValue, utilityCall } from './values.js';

// The page's scroll position and sizes, as JSON text.
function scrollInfo() {
  const root = document.scrollingElement || document.documentElement;
  return jsonText({
    scrollY: window.scrollY,
    scrollHeight: root ? root.scrollHeight : 0,
    viewportHeight: window.innerHeight,
  });
}

// The internal object that page scripts of the library (the picker and the
// recorder) build on. hideHighlight removes the document's shared highlight,
// whoever drew it; the highlight support script adds the rest of the
// highlighting operations from `_highlighting`.
const injected = {
  generateSelector: (element, options) => ({ selector: generateSelector(element, options) }),
  utils: { asLocator },
  hideHighlight,
};
Object.defineProperty(injected, '_highlighting', {
  value: Object.freeze({
    createHighlight: () => new Highlighter(document),
    addHighlight: addSelectorHighlight,
    removeHighlight: removeSelectorHighlight,
  }),
  enumerable: false,
});

const engine = {
  _injected: injected,
  // Selectors.
  selOne,
  sel,
  selUnmark,
  selAll,
  selCount,
  _exec: exec,
  normalizeSelector,
  parseSelector,
  generateSelector,
  addHighlight,
  hideHighlight,
  // Values.
  newUtilityScript,
  utilityCall(isFn, retVal, expr, count, serializedArgs, handles) {
    return utilityCall(engine, isFn, retVal, expr, count, serializedArgs, handles);
  },
  json(value) {
    assertOwnBuiltins();
    return jsonText(value);
  },
  serializeValue,
  parseValue,
  // Element states and actions.
  checkElementStates,
  getChecked,
  selectOptions,
  clearAndDispatch,
  fillValue,
  rect: getBoundingClientRect,
  isActionable,
  awaitStates,
  clickPrep,
  toTopLevel,
  installHitInterceptor,
  finalizeHitInterceptor,
  // Accessibility.
  incrementalAriaSnapshot,
  markIframeByAriaRef,
  scrollInfo,
};

// The library reaches the engine through this name: the page can neither
// assign it nor redefine it (a getter of its own, say).
Object.defineProperty(window, '__zq', { value: engine, configurable: false, enumerable: false, writable: false });
