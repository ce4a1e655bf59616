// Evaluates a part list left to right: the first part searches below the root,
// each further search part below every match so far, and filter parts narrow
// the matches. Matches are unique and in composed document order.

import {
  assertOwnBuiltins, concat, each, filter, join, jsonText, map, push, querySelectorAll, setOf,
} from '../builtins.js';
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
    for (const part of each(parts)) {
      const engine = ENGINES[part && part.engine];
      if (!engine) throw new Error(`unknown selector engine "${part && part.engine}"`);
      const body = String(part.body ?? '');
      if (engine.filter) {
        current = engine.filter(current ?? composedDescendants(root), body, this);
      } else {
        const scopes = current ?? [root];
        const found = [];
        for (const scope of each(scopes)) for (const el of each(engine.search(scope, body, this))) push(found, el);
        current = scopes.length > 1 ? this.sort(found) : [...setOf(found)];
      }
      if (current.length === 0) break;
    }
    return filter(current, (el) => el.nodeType === ELEMENT_NODE && !engineElements.has(el));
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
  assertOwnBuiltins();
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
  return value ? filter(value.split(' '), (v) => v) : [];
}

function removeOwnMarks(el, prefix) {
  const entries = markEntries(el);
  const kept = filter(entries, (v) => !v.startsWith(prefix));
  if (kept.length === entries.length) return;
  if (kept.length) el.setAttribute(MARK, join(kept, ' '));
  else el.removeAttribute(MARK);
}

function forEachMarked(doc, fn) {
  for (const root of each(concat([doc], shadowRootsBelow(doc)))) {
    for (const el of querySelectorAll(root, `[${MARK}]`)) fn(el);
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
  assertOwnBuiltins();
  try {
    selUnmark(token);
    const matches = querySelectorParts(parts);
    const list = map(matches, (el, index) => {
      const entries = markEntries(el);
      push(entries, prefix + index);
      el.setAttribute(MARK, join(entries, ' '));
      return { index, tag: el.tagName.toLowerCase(), text: cutText((el.textContent || '').trim(), 100) };
    });
    return jsonText(list);
  } catch (e) {
    return jsonText({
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
