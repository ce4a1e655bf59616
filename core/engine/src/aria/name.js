// Accessible names, after the W3C accessible name computation: aria-labelledby,
// embedded control values, aria-label, native labels and attributes, name from
// content, then the title and placeholder fallbacks.

import { push as arrayPush, find as arrayFind } from '../builtins.js';

import { each, filter, join, map, push, querySelectorAll } from '../builtins.js';
import { computedStyle, ELEMENT_NODE, renderedChildNodes, TEXT_NODE } from '../dom.js';
import { normalizeWhiteSpace } from '../text.js';
import { getRole } from './roles.js';
import { isHiddenForAria } from './states.js';

const NAME_FROM_CONTENT_ROLES = new Set([
  'button', 'caption', 'cell', 'checkbox', 'code', 'columnheader', 'definition', 'deletion', 'emphasis',
  'gridcell', 'heading', 'insertion', 'link', 'mark', 'menuitem', 'menuitemcheckbox', 'menuitemradio',
  'option', 'radio', 'row', 'rowheader', 'strong', 'subscript', 'superscript', 'switch', 'tab', 'term',
  'time', 'tooltip', 'treeitem',
]);

const RANGE_ROLES = new Set(['meter', 'progressbar', 'scrollbar', 'slider', 'spinbutton']);

function idRefs(el, attr) {
  const value = el.getAttribute(attr);
  if (!value) return [];
  const root = el.getRootNode();
  const out = [];
  for (const id of each(value.split(/\s+/))) {
    if (!id) continue;
    const target = (root.getElementById ? root.getElementById(id) : null) || el.ownerDocument.getElementById(id);
    if (target) arrayPush(out, target);
  }
  return out;
}

// Texts of the labels that name a form control: aria-labelledby targets
// (when `withLabelledBy`), native <label>s.
export function nativeLabels(el) {
  return el.labels ? [...el.labels] : [];
}

function pseudoContent(el, pseudo) {
  const style = computedStyle(el, pseudo);
  if (!style) return '';
  const content = style.content;
  if (!content || content === 'none' || content === 'normal') return '';
  const m = /^"(.*)"$/.exec(content);
  return m ? m[1].replace(/\\"/g, '"') : '';
}

function embeddedControlValue(el, role) {
  if (role === 'textbox' || role === 'searchbox') {
    return el.localName === 'input' || el.localName === 'textarea' ? el.value : el.textContent || '';
  }
  if (role === 'combobox' || role === 'listbox') {
    if (el.localName === 'select') return join(map([...el.selectedOptions], (o) => o.textContent), ' ');
    if (el.localName === 'input') return el.value;
    const selected = querySelectorAll(el, '[aria-selected="true"]');
    return join(map([...selected], (o) => o.textContent), ' ');
  }
  if (RANGE_ROLES.has(role)) {
    if (el.hasAttribute('aria-valuetext')) return el.getAttribute('aria-valuetext');
    if (el.hasAttribute('aria-valuenow')) return el.getAttribute('aria-valuenow');
    return el.value !== undefined ? String(el.value) : '';
  }
  return null;
}

function isBlock(el) {
  const style = computedStyle(el);
  return !!style && style.display !== 'inline' && style.display !== 'contents';
}

class NameComputation {
  constructor() {
    this.visited = new Set();
  }

  // `ctx`: {root: the element being named, inLabelledBy, includeHidden, embeddedIn}
  text(el, ctx) {
    if (this.visited.has(el)) return '';
    const isRoot = el === ctx.root;
    if (!ctx.includeHidden && isHiddenForAria(el)) return '';
    this.visited.add(el);
    try {
      return this.compute(el, ctx, isRoot);
    } finally {
      this.visited.delete(el);
    }
  }

  compute(el, ctx, isRoot) {
    const role = getRole(el);

    if (!ctx.inLabelledBy) {
      const refs = idRefs(el, 'aria-labelledby');
      if (refs.length) {
        const text = join(map(refs, (r) => this.text(r, { root: r, inLabelledBy: true, includeHidden: isHiddenForAria(r), embeddedIn: ctx.embeddedIn })), ' ');
        if (normalizeWhiteSpace(text)) return text;
      }
    }

    // A control inside the label of another control contributes its value.
    if (!isRoot && ctx.embeddedIn) {
      const value = embeddedControlValue(el, role);
      if (value !== null) return value;
    }

    const label = el.getAttribute('aria-label');
    if (label && label.trim()) return label;

    if (role !== 'presentation') {
      const native = this.nativeName(el, ctx, isRoot);
      if (native) return native;
    }

    if (!isRoot || ctx.inLabelledBy || NAME_FROM_CONTENT_ROLES.has(role)) {
      const text = this.fromContent(el, ctx);
      if (normalizeWhiteSpace(text)) return text;
    }

    if (isRoot || !ctx.embeddedIn) {
      const title = el.getAttribute('title');
      if (title && title.trim()) return title;
    }
    if (isRoot && (el.localName === 'input' || el.localName === 'textarea')) {
      const placeholder = el.getAttribute('placeholder');
      if (placeholder) return placeholder;
    }
    return '';
  }

  nativeName(el, ctx, isRoot) {
    const tag = el.localName;
    if (tag === 'input') {
      const type = (el.getAttribute('type') || 'text').toLowerCase();
      if (type === 'button' || type === 'submit' || type === 'reset') {
        if (el.hasAttribute('value')) return el.value;
        return type === 'submit' ? 'Submit' : type === 'reset' ? 'Reset' : '';
      }
      if (type === 'image') return el.getAttribute('alt') || el.getAttribute('value') || el.getAttribute('title') || 'Submit';
    }
    if (isRoot && (tag === 'input' || tag === 'textarea' || tag === 'select' || tag === 'meter' || tag === 'progress' || tag === 'output')) {
      const labels = nativeLabels(el);
      if (labels.length) {
        return join(map(labels, (l) => this.fromContent(l, { root: el, inLabelledBy: ctx.inLabelledBy, includeHidden: isHiddenForAria(l), embeddedIn: el })), ' ');
      }
    }
    if (tag === 'img' || tag === 'area') {
      const alt = el.getAttribute('alt');
      if (alt) return alt;
    }
    const firstChild = (name) => arrayFind([...el.children], (c) => c.localName === name);
    if (tag === 'fieldset') {
      const legend = firstChild('legend');
      if (legend) return this.fromContent(legend, { ...ctx, root: legend });
    }
    if (tag === 'figure') {
      const caption = firstChild('figcaption');
      if (caption) return this.fromContent(caption, { ...ctx, root: caption });
    }
    if (tag === 'table') {
      const caption = firstChild('caption');
      if (caption) return this.fromContent(caption, { ...ctx, root: caption });
    }
    if (tag === 'svg') {
      const title = firstChild('title');
      if (title) return title.textContent || '';
    }
    return '';
  }

  fromContent(el, ctx) {
    let text = pseudoContent(el, '::before');
    for (const child of each(renderedChildNodes(el))) {
      if (child.nodeType === TEXT_NODE) {
        text += child.nodeValue;
      } else if (child.nodeType === ELEMENT_NODE) {
        if (ctx.embeddedIn && child === ctx.embeddedIn) continue;
        const part = this.text(child, ctx);
        text += isBlock(child) ? ` ${part} ` : part;
      }
    }
    return text + pseudoContent(el, '::after');
  }
}

export function getAccessibleName(el) {
  // A hidden element (asked for with include-hidden) is named from its hidden
  // content; a visible one leaves its hidden parts out.
  const includeHidden = isHiddenForAria(el);
  return normalizeWhiteSpace(new NameComputation().text(el, { root: el, inLabelledBy: false, includeHidden, embeddedIn: null }));
}

// Texts that label a control, one per source: aria-labelledby (joined), native
// labels, aria-label.
export function labelTexts(el) {
  const out = [];
  const computation = new NameComputation();
  const refs = idRefs(el, 'aria-labelledby');
  if (refs.length) {
    push(out, join(map(refs, (r) => computation.text(r, { root: r, inLabelledBy: true, includeHidden: true, embeddedIn: el })), ' '));
  }
  for (const label of each(nativeLabels(el))) {
    arrayPush(out, computation.fromContent(label, { root: el, inLabelledBy: false, includeHidden: isHiddenForAria(label), embeddedIn: el }));
  }
  const ariaLabel = el.getAttribute('aria-label');
  if (ariaLabel) arrayPush(out, ariaLabel);
  return filter(map(out, normalizeWhiteSpace), Boolean);
}
