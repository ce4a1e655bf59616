// The aria snapshot: an element's accessibility tree as indented lines such as
//   - heading "Title" [level=1]
//   - textbox "Name": typed value
//   - list:
//     - listitem: First
//   - iframe [ref=e4]
// Iframes are single lines with their reference, which the library uses to
// splice in the frame's own snapshot. In "ai" mode every line carries a
// reference; references stay the same for an element across snapshots.

import { push as arrayPush } from '../builtins.js';

import { each, join, map } from '../builtins.js';
import { ELEMENT_NODE, renderedChildNodes, TEXT_NODE } from '../dom.js';
import { normalizeWhiteSpace } from '../text.js';
import { getAccessibleName } from './name.js';
import { getRole } from './roles.js';
import {
  getChecked, getExpanded, getLevel, getPressed, getSelected, isDisabled, isHiddenForAria,
} from './states.js';

const HOISTED_ROLES = new Set([null, 'generic', 'none', 'presentation']);
const SKIPPED_TAGS = new Set(['script', 'style', 'noscript', 'template', 'head']);
const VALUE_ROLES = new Set(['textbox', 'searchbox', 'combobox', 'spinbutton', 'slider']);

// Per document: element -> reference number, and the references handed out.
const refNumbers = new WeakMap();
let lastRef = 0;
const elementsByRef = new Map();

function refFor(el, prefix) {
  if (!refNumbers.has(el)) refNumbers.set(el, ++lastRef);
  const ref = `${prefix}e${refNumbers.get(el)}`;
  elementsByRef.set(ref, el);
  return ref;
}

function controlValue(el, role) {
  if (!VALUE_ROLES.has(role)) return '';
  if (el.localName === 'select') return join(map([...el.selectedOptions], (o) => o.label), ', ');
  if (el.localName === 'input' || el.localName === 'textarea') {
    return el.type === 'password' ? (el.value ? '••••' : '') : el.value;
  }
  if (el.hasAttribute('aria-valuetext')) return el.getAttribute('aria-valuetext');
  if (el.hasAttribute('aria-valuenow')) return el.getAttribute('aria-valuenow');
  return '';
}

function buildNode(el, role) {
  const node = { el, role, name: '', attrs: [], children: [], iframe: false };
  if (el.localName === 'iframe' || el.localName === 'frame') {
    node.role = 'iframe';
    node.iframe = true;
  } else {
    node.name = getAccessibleName(el);
  }
  const checked = getChecked(el, role);
  if (checked === true) arrayPush(node.attrs, 'checked');
  else if (checked === 'mixed') arrayPush(node.attrs, 'checked=mixed');
  if (isDisabled(el) && role !== 'iframe') arrayPush(node.attrs, 'disabled');
  const expanded = getExpanded(el);
  if (expanded !== null) arrayPush(node.attrs, expanded ? 'expanded' : 'expanded=false');
  if (el.ownerDocument.activeElement === el) arrayPush(node.attrs, 'active');
  const level = getLevel(el, role);
  if (level) arrayPush(node.attrs, `level=${level}`);
  const pressed = getPressed(el, role);
  if (pressed === true) arrayPush(node.attrs, 'pressed');
  else if (pressed === 'mixed') arrayPush(node.attrs, 'pressed=mixed');
  if (getSelected(el, role) === true) arrayPush(node.attrs, 'selected');
  return node;
}

// Collects the accessibility nodes and texts below `parent` into `into`.
function collect(domNode, into) {
  for (const child of each(renderedChildNodes(domNode))) {
    if (child.nodeType === TEXT_NODE) {
      const text = normalizeWhiteSpace(child.nodeValue);
      if (!text) continue;
      const last = into.length ? into[into.length - 1] : null;
      if (typeof last === 'string') into[into.length - 1] = `${last} ${text}`;
      else arrayPush(into, text);
    } else if (child.nodeType === ELEMENT_NODE) {
      visit(child, into);
    }
  }
}

function visit(el, into) {
  if (SKIPPED_TAGS.has(el.localName) || isHiddenForAria(el)) return;
  const role = getRole(el);
  if (HOISTED_ROLES.has(role) && el.localName !== 'iframe' && el.localName !== 'frame') {
    collect(el, into);
    return;
  }
  const node = buildNode(el, role);
  if (!node.iframe) {
    const value = controlValue(el, role);
    if (value) {
      arrayPush(node.children, value);
    } else if (!['textbox', 'searchbox', 'combobox', 'img'].includes(role)) {
      collect(el, node.children);
    }
    // Text that only repeats the name adds nothing.
    if (node.children.length === 1 && node.children[0] === node.name) node.children = [];
  }
  arrayPush(into, node);
}

function quote(text) {
  return `"${text.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;
}

// Renders the tree; `out` collects iframe references and their line depths.
function render(items, level, options, lines, out) {
  const indent = '  '.repeat(level);
  const deeper = !(options.depth > 0) || level + 1 < options.depth;
  for (const item of each(items)) {
    if (typeof item === 'string') {
      arrayPush(lines, `${indent}- text: ${item}`);
      continue;
    }
    let line = `${indent}- ${item.role}`;
    if (item.name) line += ` ${quote(item.name)}`;
    for (const attr of each(item.attrs)) line += ` [${attr}]`;
    if (item.iframe || options.mode === 'ai') line += ` [ref=${refFor(item.el, options.refPrefix)}]`;
    if (item.iframe) {
      const ref = refFor(item.el, options.refPrefix);
      out.iframeDepths[ref] = level;
    }
    const kids = item.children;
    if (kids.length === 1 && typeof kids[0] === 'string') {
      arrayPush(lines, `${line}: ${kids[0]}`);
    } else if (kids.length && deeper) {
      arrayPush(lines, `${line}:`);
      render(kids, level + 1, options, lines, out);
    } else {
      arrayPush(lines, line);
    }
  }
}

function iframesBelow(items, refs, prefix) {
  for (const item of each(items)) {
    if (typeof item === 'string') continue;
    if (item.iframe) arrayPush(refs, refFor(item.el, prefix));
    iframesBelow(item.children, refs, prefix);
  }
}

// {full, iframeRefs, iframeDepths} for the element's subtree. Options: mode
// ("ai" or "default"), depth (levels shown; none or 0: all), refPrefix.
export function incrementalAriaSnapshot(root, options = {}) {
  if (!root || root.nodeType !== ELEMENT_NODE) throw new Error('Can only capture aria snapshot of Element nodes.');
  const opts = {
    mode: options && options.mode === 'ai' ? 'ai' : 'default',
    depth: options && Number.isInteger(options.depth) ? options.depth : 0,
    refPrefix: (options && typeof options.refPrefix === 'string') ? options.refPrefix : '',
  };
  const items = [];
  visit(root, items);
  const out = { iframeDepths: {} };
  const lines = [];
  render(items, 0, opts, lines, out);
  const iframeRefs = [];
  iframesBelow(items, iframeRefs, opts.refPrefix);
  return { full: lines.join('\n'), iframeRefs, iframeDepths: out.iframeDepths };
}

// Sets `attribute` to `ref` on the iframe or frame element with that reference.
export function markIframeByAriaRef(ref, attribute) {
  const el = elementsByRef.get(ref);
  if (!el || !el.isConnected || (el.localName !== 'iframe' && el.localName !== 'frame')) return false;
  el.setAttribute(attribute, ref);
  return true;
}
