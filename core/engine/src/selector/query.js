// Evaluates a part list left to right: the first part searches below the root,
// each further search part below every match so far, and filter parts narrow
// the matches. Matches are unique and in composed document order.

import {
  composedDescendants, cutText, DOCUMENT_NODE, ELEMENT_NODE, engineElements, shadowRootsBelow, sortInDocumentOrder,
} from '../dom.js';
import { ENGINES } from './engines.js';

export const MARK = 'data-zq-sel';

class QueryContext {
  constructor(root) {
    this.root = root;
    this.doc = root.nodeType === DOCUMENT_NODE ? root : root.ownerDocument;
    this.textCache = new Map();
    this.textMatches = new Map();
  }

  sort(elements) {
    return sortInDocumentOrder(elements, this.doc);
  }

  evaluate(parts, root) {
    if (!Array.isArray(parts)) throw new Error('selector parts must be an array of {engine, body}');
    if (parts.length === 0) return [];
    let current = null;
    for (const part of parts) {
      const engine = ENGINES[part && part.engine];
      if (!engine) throw new Error(`unknown selector engine "${part && part.engine}"`);
      const body = String(part.body ?? '');
      if (engine.filter) {
        current = engine.filter(current ?? composedDescendants(root), body, this);
      } else {
        const scopes = current ?? [root];
        const found = [];
        for (const scope of scopes) for (const el of engine.search(scope, body, this)) found.push(el);
        current = scopes.length > 1 ? this.sort(found) : [...new Set(found)];
      }
      if (current.length === 0) break;
    }
    return current.filter((el) => el.nodeType === ELEMENT_NODE && !engineElements.has(el));
  }
}

// A selector the engine cannot evaluate (unknown engine, malformed body, CSS or
// XPath the document refuses): the library reports it as an invalid selector.
class InvalidSelectorError extends Error {
  constructor(message) {
    super(message);
    this.name = 'InvalidSelectorError';
  }
}

export function querySelectorParts(parts, root = document) {
  try {
    return new QueryContext(root).evaluate(parts, root);
  } catch (e) {
    throw new InvalidSelectorError(e && e.message !== undefined ? String(e.message) : String(e));
  }
}

// The marks of one `sel` call are "<token>:<index>" entries of a blank-separated
// list, so calls with different tokens never disturb each other's marks.
function markEntries(el) {
  const value = el.getAttribute(MARK);
  return value ? value.split(' ').filter((v) => v) : [];
}

function removeOwnMarks(el, prefix) {
  const entries = markEntries(el);
  const kept = entries.filter((v) => !v.startsWith(prefix));
  if (kept.length === entries.length) return;
  if (kept.length) el.setAttribute(MARK, kept.join(' '));
  else el.removeAttribute(MARK);
}

function forEachMarked(doc, fn) {
  for (const root of [doc, ...shadowRootsBelow(doc)]) {
    for (const el of root.querySelectorAll(`[${MARK}]`)) fn(el);
  }
}

export function selOne(parts, strict) {
  const matches = querySelectorParts(parts);
  if (strict === true && matches.length > 1) throw new Error(`strict mode violation: ${matches.length}`);
  return matches.length ? matches[0] : null;
}

// Marks every match with "<token>:<index>" and lists them as JSON text; errors
// come back as {"error": message, "invalidSelector": bool}. Marks of an earlier
// call with the same token are removed first, so a stale entry never stands
// for another element.
export function sel(parts, token) {
  const prefix = `${String(token ?? '')}:`;
  try {
    selUnmark(token);
    const matches = querySelectorParts(parts);
    const list = matches.map((el, index) => {
      const entries = markEntries(el);
      entries.push(prefix + index);
      el.setAttribute(MARK, entries.join(' '));
      return { index, tag: el.tagName.toLowerCase(), text: cutText((el.textContent || '').trim(), 100) };
    });
    return JSON.stringify(list);
  } catch (e) {
    return JSON.stringify({
      error: e && e.message !== undefined ? String(e.message) : String(e),
      invalidSelector: e instanceof InvalidSelectorError,
    });
  }
}

// Removes the marks of the `sel` calls made with `token`, and only those.
export function selUnmark(token) {
  const prefix = `${String(token ?? '')}:`;
  forEachMarked(document, (el) => removeOwnMarks(el, prefix));
}

export function selAll(parts) {
  return querySelectorParts(parts);
}

export function selCount(parts) {
  return querySelectorParts(parts).length;
}

export function exec(parts, root) {
  return querySelectorParts(parts, root || document);
}
