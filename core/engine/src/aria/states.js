// ARIA states and visibility for the accessibility side of the engine.

import { find as arrayFind } from '../builtins.js';

import { computedStyle, flatParent, isRendered } from '../dom.js';
import { getRole } from './roles.js';

// Hidden from assistive technology: aria-hidden on it or an ancestor, not
// rendered, or visibility other than "visible".
export function isHiddenForAria(el) {
  for (let e = el; e; e = flatParent(e)) {
    if (e.getAttribute('aria-hidden') === 'true') return true;
  }
  if (!isRendered(el)) {
    // Option elements of a closed <select> are not rendered but still present.
    if (!(el.localName === 'option' || el.localName === 'optgroup') || !el.closest('select')) return true;
  }
  const style = computedStyle(el);
  return !style || style.visibility !== 'visible';
}

const CHECKED_ROLES = new Set(['checkbox', 'menuitemcheckbox', 'option', 'radio', 'switch', 'menuitemradio', 'treeitem']);

// true, false or "mixed"; null when the element's role has no checked state.
export function getChecked(el, role = getRole(el)) {
  if (el.localName === 'input' && (el.type === 'checkbox' || el.type === 'radio')) {
    if (el.type === 'checkbox' && el.indeterminate) return 'mixed';
    return el.checked;
  }
  if (!CHECKED_ROLES.has(role)) return null;
  const attr = el.getAttribute('aria-checked');
  if (attr === 'true') return true;
  if (attr === 'mixed' && role !== 'radio' && role !== 'menuitemradio') return 'mixed';
  return false;
}

// true, false or "mixed"; null when the role is not a button.
export function getPressed(el, role = getRole(el)) {
  if (role !== 'button') return null;
  const attr = el.getAttribute('aria-pressed');
  if (attr === 'true') return true;
  if (attr === 'mixed') return 'mixed';
  return false;
}

// true or false from aria-expanded (or an open <details> summary); null without one.
export function getExpanded(el) {
  const attr = el.getAttribute('aria-expanded');
  if (attr === 'true') return true;
  if (attr === 'false') return false;
  if (el.localName === 'summary' && el.parentElement && el.parentElement.localName === 'details'
      && el.parentElement.firstElementChild === el) {
    return el.parentElement.open;
  }
  return null;
}

const SELECTED_ROLES = new Set(['gridcell', 'option', 'row', 'tab', 'columnheader', 'rowheader', 'treeitem']);

// true or false; null when the role has no selected state.
export function getSelected(el, role = getRole(el)) {
  if (el.localName === 'option') return el.selected;
  if (!SELECTED_ROLES.has(role)) return null;
  return el.getAttribute('aria-selected') === 'true';
}

// The level of a heading (h1-h6, aria-level, 2 for a role=heading without
// one) or the aria-level of list items, tree items and rows; 0 when none.
export function getLevel(el, role = getRole(el)) {
  const attr = parseInt(el.getAttribute('aria-level') || '', 10);
  const explicit = Number.isInteger(attr) && attr >= 1 ? attr : 0;
  if (role === 'heading') {
    if (explicit) return explicit;
    const m = /^h([1-6])$/.exec(el.localName);
    return m ? Number(m[1]) : 2;
  }
  if (role === 'listitem' || role === 'treeitem' || role === 'row') return explicit;
  return 0;
}

const DISABLEABLE = new Set(['button', 'input', 'select', 'textarea', 'optgroup', 'option', 'fieldset']);

// The disabled attribute of a form control, an enclosing disabled fieldset
// (outside its first legend) or a disabled optgroup.
export function isNativelyDisabled(el) {
  if (!DISABLEABLE.has(el.localName)) return false;
  if (el.hasAttribute('disabled')) return true;
  if (el.localName === 'option') {
    const group = el.parentElement;
    return !!(group && group.localName === 'optgroup' && group.hasAttribute('disabled'));
  }
  for (let e = el.parentElement; e; e = e.parentElement) {
    if (e.localName === 'fieldset' && e.hasAttribute('disabled')) {
      const legend = arrayFind([...e.children], (c) => c.localName === 'legend');
      if (!legend || !legend.contains(el)) return true;
    }
  }
  return false;
}

// Disabled natively or through aria-disabled="true" on it or an ancestor.
export function isDisabled(el) {
  if (isNativelyDisabled(el)) return true;
  for (let e = el; e; e = flatParent(e)) if (e.getAttribute('aria-disabled') === 'true') return true;
  return false;
}
