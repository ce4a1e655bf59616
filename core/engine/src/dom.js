// DOM helpers shared by the selector engines and the element functions: the
// composed tree (open shadow roots included), element texts and visibility.

import { push as arrayPush, filter as arrayFilter, forEach as arrayForEach } from './builtins.js';

import { each, getBoundingClientRect, rangeBoundingClientRect, setOf } from './builtins.js';

export const ELEMENT_NODE = 1;
export const TEXT_NODE = 3;
export const DOCUMENT_NODE = 9;
export const DOCUMENT_FRAGMENT_NODE = 11;

// Elements the engine adds to a page (such as the highlight overlay); never a match.
export const engineElements = new WeakSet();

// The parent in the composed tree: a shadow root's host stands in for the root.
export function parentElementOrHost(el) {
  if (el.parentElement) return el.parentElement;
  const parent = el.parentNode;
  if (parent && parent.nodeType === DOCUMENT_FRAGMENT_NODE && parent.host) return parent.host;
  return null;
}

// The parent in the flat (rendered) tree: slotted elements belong to their slot.
export function flatParent(el) {
  if (el.assignedSlot) return el.assignedSlot;
  return parentElementOrHost(el);
}

// Every element below `root` (a document, shadow root or element, which itself
// is not included) in composed order: an element, then its shadow tree, then
// its light children.
export function composedDescendants(root) {
  const out = [];
  const visit = (node) => {
    for (let child = node.firstElementChild; child; child = child.nextElementSibling) {
      arrayPush(out, child);
      if (child.shadowRoot) visit(child.shadowRoot);
      visit(child);
    }
  };
  if (root.nodeType === ELEMENT_NODE && root.shadowRoot) visit(root.shadowRoot);
  visit(root);
  return out;
}

// The open shadow roots below `root`, including root's own.
export function shadowRootsBelow(root) {
  const roots = [];
  const visit = (node) => {
    for (let child = node.firstElementChild; child; child = child.nextElementSibling) {
      if (child.shadowRoot) {
        arrayPush(roots, child.shadowRoot);
        visit(child.shadowRoot);
      }
      visit(child);
    }
  };
  if (root.nodeType === ELEMENT_NODE && root.shadowRoot) {
    arrayPush(roots, root.shadowRoot);
    visit(root.shadowRoot);
  }
  visit(root);
  return roots;
}

// Whether `node` lies below `ancestor` in the composed tree (not itself).
export function isComposedDescendant(node, ancestor) {
  for (let el = parentElementOrHost(node); el; el = parentElementOrHost(el)) if (el === ancestor) return true;
  return false;
}

// Sorts elements into composed document order and drops repeats.
export function sortInDocumentOrder(elements, doc) {
  const unique = [...setOf(elements)];
  if (unique.length < 2) return unique;
  const order = new Map();
  arrayForEach(composedDescendants(doc), (el, i) => order.set(el, i));
  const rank = (el) => (order.has(el) ? order.get(el) : Infinity);
  return unique.sort((a, b) => rank(a) - rank(b));
}

// The light children of a node as they render: a host shows its shadow root,
// a slot its assigned nodes (or its fallback content).
export function renderedChildNodes(node) {
  if (node.nodeType === ELEMENT_NODE) {
    if (node.shadowRoot) return [...node.shadowRoot.childNodes];
    if (node.localName === 'slot') {
      const assigned = node.assignedNodes();
      if (assigned.length) return assigned;
    }
  }
  return [...node.childNodes];
}

const NO_TEXT_ELEMENTS = new Set(['script', 'style', 'noscript', 'template', 'head']);

// The text of an element as the text engines see it: its rendered text
// nodes, without scripts and styles; buttons made of an <input> show their value.
export function elementText(el, cache) {
  if (cache && cache.has(el)) return cache.get(el);
  let text = '';
  if (NO_TEXT_ELEMENTS.has(el.localName)) {
    text = '';
  } else if (el.localName === 'input' && /^(button|submit|reset)$/i.test(el.type)) {
    text = el.value;
  } else {
    for (const child of each(renderedChildNodes(el))) {
      if (child.nodeType === TEXT_NODE) text += child.nodeValue;
      else if (child.nodeType === ELEMENT_NODE) text += elementText(child, cache);
    }
  }
  if (cache) cache.set(el, text);
  return text;
}

// Element children in the flat tree (shadow content for hosts, assigned
// elements for slots).
export function renderedChildElements(el) {
  return arrayFilter(renderedChildNodes(el), (n) => n.nodeType === ELEMENT_NODE);
}

export function computedStyle(el, pseudo) {
  const win = el.ownerDocument.defaultView;
  return win ? win.getComputedStyle(el, pseudo) : null;
}

// Whether the element takes part in rendering at all (no display:none on it or
// an ancestor, not inside a closed <details>).
export function isRendered(el) {
  if (typeof el.checkVisibility === 'function') return el.checkVisibility();
  for (let e = el; e; e = flatParent(e)) {
    const style = computedStyle(e);
    if (!style || style.display === 'none') return false;
  }
  return true;
}

// Visible: rendered, visibility "visible", and a non-empty box. Opacity does
// not count. display:contents elements are visible when a child is.
export function isVisible(el) {
  const style = computedStyle(el);
  if (!style) return false;
  if (style.display === 'contents') {
    for (const child of each(renderedChildNodes(el))) {
      if (child.nodeType === ELEMENT_NODE && isVisible(child)) return true;
      if (child.nodeType === TEXT_NODE && isVisibleTextNode(child)) return true;
    }
    return false;
  }
  if (!isRendered(el)) return false;
  if (style.visibility !== 'visible') return false;
  const rect = getBoundingClientRect(el);
  return rect.width > 0 && rect.height > 0;
}

function isVisibleTextNode(node) {
  const range = node.ownerDocument.createRange();
  range.selectNode(node);
  const rect = rangeBoundingClientRect(range);
  return rect.width > 0 && rect.height > 0;
}

export function cutText(text, max) {
  const chars = Array.from(text);
  return chars.length > max ? chars.slice(0, max).join('') + '...' : text;
}
