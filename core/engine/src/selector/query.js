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

export function querySelectorParts(parts, root = document) {
  return new QueryContext(root).evaluate(parts, root);
}

function clearMarks(doc) {
  for (const root of [doc, ...shadowRootsBelow(doc)]) {
    for (const el of root.querySelectorAll(`[${MARK}]`)) el.removeAttribute(MARK);
  }
}

export function selOne(parts, strict) {
  const matches = querySelectorParts(parts);
  if (strict === true && matches.length > 1) throw new Error(`strict mode violation: ${matches.length}`);
  return matches.length ? matches[0] : null;
}

// Marks every match with its index and lists them as JSON text; errors come
// back as {"error": message}. Marks left by an earlier call are cleared first
// so that a stale "0" can never stand for another element.
export function sel(parts) {
  try {
    clearMarks(document);
    const matches = querySelectorParts(parts);
    const list = matches.map((el, index) => {
      el.setAttribute(MARK, String(index));
      return { index, tag: el.tagName.toLowerCase(), text: cutText((el.textContent || '').trim(), 100) };
    });
    return JSON.stringify(list);
  } catch (e) {
    return JSON.stringify({ error: e && e.message !== undefined ? String(e.message) : String(e) });
  }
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
