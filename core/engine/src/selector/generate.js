// Selector generation: the shortest selector, in the library's own selector
// syntax, that matches exactly one given element.

import { push as arrayPush, filter as arrayFilter } from '../builtins.js';

import { each } from '../builtins.js';
import { getAccessibleName } from '../aria/name.js';
import { getRole } from '../aria/roles.js';
import { isHiddenForAria } from '../aria/states.js';
import { DOCUMENT_FRAGMENT_NODE, elementText } from '../dom.js';
import { normalizeWhiteSpace } from '../text.js';
import { parseSelector } from './parser.js';
import { querySelectorParts } from './query.js';

// A text in the attribute-value form of the builders: quotes around it,
// backslashes doubled, quotes escaped, and the suffix.
function quoteAttributeValue(text, exact) {
  return `"${text.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"${exact ? 's' : 'i'}`;
}

function cssEscape(text) {
  return typeof CSS !== 'undefined' && CSS.escape ? CSS.escape(text) : text.replace(/[^\w-]/g, (c) => `\\${c}`);
}

function uniquelyMatches(selector, el, root) {
  try {
    const found = querySelectorParts(parseSelector(selector), root);
    return found.length === 1 && found[0] === el;
  } catch (e) {
    return false;
  }
}

// A CSS path from the element up to the nearest ancestor with an id, or to its
// tree's root, with :nth-of-type() where siblings share a tag.
function cssPath(el) {
  const steps = [];
  for (let e = el; e && e.nodeType === 1; e = e.parentNode && e.parentNode.nodeType === 1 ? e.parentNode : null) {
    if (e.id && e !== el) {
      steps.unshift(`#${cssEscape(e.id)}`);
      break;
    }
    let step = cssEscape(e.localName);
    const parent = e.parentNode;
    if (parent && parent.children) {
      const same = arrayFilter([...parent.children], (c) => c.localName === e.localName);
      if (same.length > 1) step += `:nth-of-type(${same.indexOf(e) + 1})`;
    }
    steps.unshift(step);
  }
  return steps.join(' > ');
}

function candidates(el, testIdAttribute) {
  const out = [];
  const testId = testIdAttribute ? el.getAttribute(testIdAttribute) : null;
  if (testId) arrayPush(out, `internal:testid=[${testIdAttribute}=${quoteAttributeValue(testId, true)}]`);
  if (el.id) arrayPush(out, `#${cssEscape(el.id)}`);
  const role = getRole(el);
  if (role && role !== 'presentation' && role !== 'generic' && !isHiddenForAria(el)) {
    const name = getAccessibleName(el);
    if (name && name.length <= 80) {
      arrayPush(out, `internal:role=${role}[name=${quoteAttributeValue(name, false)}]`);
      arrayPush(out, `internal:role=${role}[name=${quoteAttributeValue(name, true)}]`);
    } else if (!name) {
      arrayPush(out, `internal:role=${role}`);
    }
  }
  for (const attr of each(['placeholder', 'alt', 'title'])) {
    const value = el.getAttribute(attr);
    if (value) arrayPush(out, `internal:attr=[${attr}=${quoteAttributeValue(value, true)}]`);
  }
  const text = normalizeWhiteSpace(elementText(el));
  if (text && text.length <= 80) {
    arrayPush(out, `internal:text=${JSON.stringify(text)}i`);
    arrayPush(out, `internal:text=${JSON.stringify(text)}s`);
  }
  return out;
}

// The test-id attribute of the options: "data-testid" unless another is
// named; a name the selector syntax cannot carry gives none.
function testIdAttributeOf(options) {
  const name = options && typeof options.testIdAttributeName === 'string' ? options.testIdAttributeName : 'data-testid';
  return /^[^\s="'\]\[]+$/.test(name) ? name : null;
}

// The shortest selector that matches only `el` in its document; `options`
// may name the test-id attribute (`testIdAttributeName`).
export function generateSelector(el, options) {
  return selectorFor(el, testIdAttributeOf(options), el.ownerDocument);
}

function selectorFor(el, testIdAttribute, root) {
  for (const selector of each(candidates(el, testIdAttribute))) if (uniquelyMatches(selector, el, root)) return selector;
  const path = cssPath(el);
  if (uniquelyMatches(path, el, root)) return path;
  // Inside a shadow tree the path is unique only below its host.
  const treeRoot = el.getRootNode();
  if (treeRoot.nodeType === DOCUMENT_FRAGMENT_NODE && treeRoot.host) {
    const chained = `${selectorFor(treeRoot.host, testIdAttribute, root)} >> ${path}`;
    if (uniquelyMatches(chained, el, root)) return chained;
  }
  // Last resort: the path and the element's position among its matches.
  const matches = querySelectorParts(parseSelector(path), root);
  return `${path} >> nth=${matches.indexOf(el)}`;
}

export function normalizeSelector(parts) {
  const matches = querySelectorParts(parts);
  if (matches.length === 0) throw new Error('normalize: no element found');
  if (matches.length > 1) throw new Error(`strict mode violation: ${matches.length}`);
  return generateSelector(matches[0]);
}

