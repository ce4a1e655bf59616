// The page-side engine: defines window.__zq once per document. The build wraps
// this module so that the script returns at once where window.__zq exists.

import { exec, sel, selAll, selCount, selOne } from './selector/query.js';
import { generateSelector, normalizeSelector } from './selector/generate.js';
import { parseSelector } from './selector/parser.js';
import { newUtilityScript, parseValue, serializeValue } from './values.js';

const engine = {
  // Selectors.
  selOne,
  sel,
  selAll,
  selCount,
  _exec: exec,
  normalizeSelector,
  parseSelector,
  generateSelector,
  // Values.
  newUtilityScript,
  serializeValue,
  parseValue,
};

Object.defineProperty(window, '__zq', { value: engine, configurable: true, enumerable: false, writable: true });
