// ARIA roles: the explicit role attribute when it names a known role, else the
// implicit role of the HTML element.

import { some as arraySome } from '../builtins.js';

import { each, hasOwn } from '../builtins.js';
import { parentElementOrHost } from '../dom.js';

export const VALID_ROLES = new Set([
  'alert', 'alertdialog', 'application', 'article', 'banner', 'blockquote', 'button', 'caption', 'cell',
  'checkbox', 'code', 'columnheader', 'combobox', 'complementary', 'contentinfo', 'definition', 'deletion',
  'dialog', 'directory', 'document', 'emphasis', 'feed', 'figure', 'form', 'generic', 'grid', 'gridcell',
  'group', 'heading', 'img', 'insertion', 'link', 'list', 'listbox', 'listitem', 'log', 'main', 'mark',
  'marquee', 'math', 'meter', 'menu', 'menubar', 'menuitem', 'menuitemcheckbox', 'menuitemradio',
  'navigation', 'none', 'note', 'option', 'paragraph', 'presentation', 'progressbar', 'radio',
  'radiogroup', 'region', 'row', 'rowgroup', 'rowheader', 'scrollbar', 'search', 'searchbox', 'separator',
  'slider', 'spinbutton', 'status', 'strong', 'subscript', 'superscript', 'switch', 'tab', 'table',
  'tablist', 'tabpanel', 'term', 'textbox', 'time', 'timer', 'toolbar', 'tooltip', 'tree', 'treegrid',
  'treeitem',
]);

const GLOBAL_ARIA_ATTRIBUTES = [
  'aria-atomic', 'aria-busy', 'aria-controls', 'aria-current', 'aria-describedby', 'aria-details',
  'aria-dropeffect', 'aria-flowto', 'aria-grabbed', 'aria-hidden', 'aria-keyshortcuts', 'aria-label',
  'aria-labelledby', 'aria-live', 'aria-owns', 'aria-relevant', 'aria-roledescription',
];

const SIMPLE_IMPLICIT_ROLES = {
  article: 'article', aside: 'complementary', blockquote: 'blockquote', button: 'button',
  caption: 'caption', code: 'code', datalist: 'listbox', dd: 'definition', del: 'deletion',
  details: 'group', dfn: 'term', dialog: 'dialog', dt: 'term', em: 'emphasis', fieldset: 'group',
  figure: 'figure', h1: 'heading', h2: 'heading', h3: 'heading', h4: 'heading', h5: 'heading',
  h6: 'heading', hr: 'separator', html: 'document', ins: 'insertion', li: 'listitem', main: 'main',
  mark: 'mark', math: 'math', menu: 'list', meter: 'meter', nav: 'navigation', ol: 'list',
  optgroup: 'group', option: 'option', output: 'status', p: 'paragraph', progress: 'progressbar',
  search: 'search', strong: 'strong', sub: 'subscript', sup: 'superscript', svg: 'img', table: 'table',
  tbody: 'rowgroup', tfoot: 'rowgroup', thead: 'rowgroup', textarea: 'textbox', time: 'time',
  tr: 'row', ul: 'list',
};

const SECTIONING = new Set(['article', 'aside', 'main', 'nav', 'section']);
const SECTIONING_ROLES = new Set(['article', 'complementary', 'main', 'navigation', 'region']);

function closestAncestor(el, test) {
  for (let e = parentElementOrHost(el); e; e = parentElementOrHost(e)) if (test(e)) return e;
  return null;
}

function hasAccessibleNameAttributes(el) {
  return !!(el.getAttribute('aria-label') || el.getAttribute('aria-labelledby') || el.getAttribute('title'));
}

function inputRole(el) {
  const type = (el.getAttribute('type') || 'text').toLowerCase();
  switch (type) {
    case 'button': case 'image': case 'reset': case 'submit':
      return 'button';
    case 'checkbox':
      return 'checkbox';
    case 'radio':
      return 'radio';
    case 'range':
      return 'slider';
    case 'number':
      return 'spinbutton';
    case 'hidden':
      return null;
    case 'file': case 'color': case 'date': case 'datetime-local': case 'month': case 'time': case 'week':
      return type === 'file' ? 'button' : null;
    case 'search':
      return el.hasAttribute('list') ? 'combobox' : 'searchbox';
    case 'email': case 'tel': case 'text': case 'url': case 'password':
      return el.hasAttribute('list') ? 'combobox' : (type === 'password' ? null : 'textbox');
    default:
      return el.hasAttribute('list') ? 'combobox' : 'textbox';
  }
}

export function implicitRole(el) {
  const tag = el.localName;
  if (hasOwn(SIMPLE_IMPLICIT_ROLES, tag)) return SIMPLE_IMPLICIT_ROLES[tag];
  switch (tag) {
    case 'a': case 'area':
      return el.hasAttribute('href') ? 'link' : (tag === 'a' ? 'generic' : null);
    case 'img': {
      const alt = el.getAttribute('alt');
      if (alt === '' && !hasAccessibleNameAttributes(el)) return 'presentation';
      return 'img';
    }
    case 'input':
      return inputRole(el);
    case 'select':
      return el.multiple || el.size > 1 ? 'listbox' : 'combobox';
    case 'section':
      return hasAccessibleNameAttributes(el) ? 'region' : 'generic';
    case 'form':
      return 'form';
    case 'header':
    case 'footer': {
      const scoped = closestAncestor(el, (a) => SECTIONING.has(a.localName) || SECTIONING_ROLES.has(explicitRole(a)));
      if (scoped) return 'generic';
      return tag === 'header' ? 'banner' : 'contentinfo';
    }
    case 'td': {
      const table = closestAncestor(el, (a) => a.localName === 'table');
      const role = table && explicitRole(table);
      return role === 'grid' || role === 'treegrid' ? 'gridcell' : 'cell';
    }
    case 'th': {
      const scope = (el.getAttribute('scope') || '').toLowerCase();
      if (scope === 'row' || scope === 'rowgroup') return 'rowheader';
      if (scope === 'col' || scope === 'colgroup') return 'columnheader';
      // A header cell with only data cells beside it heads its row.
      const row = el.parentElement;
      if (row && row.localName === 'tr' && row.parentElement && row.parentElement.localName === 'tbody') {
        const cells = [...row.children];
        if (arraySome(cells, (c) => c !== el && c.localName === 'td') && cells[0] === el) return 'rowheader';
      }
      return 'columnheader';
    }
    case 'div': case 'span': case 'b': case 'i': case 'u': case 'small': case 'bdi': case 'bdo':
    case 'data': case 'samp': case 'pre':
      return 'generic';
    default:
      return null;
  }
}

export function explicitRole(el) {
  const attr = el.getAttribute && el.getAttribute('role');
  if (!attr) return null;
  for (const token of each(attr.trim().toLowerCase().split(/\s+/))) if (VALID_ROLES.has(token)) return token;
  return null;
}

export function isFocusable(el) {
  if (el.hasAttribute('tabindex') && !Number.isNaN(parseInt(el.getAttribute('tabindex'), 10))) return true;
  const tag = el.localName;
  if (['button', 'input', 'select', 'textarea'].includes(tag)) return !el.disabled;
  if ((tag === 'a' || tag === 'area') && el.hasAttribute('href')) return true;
  if (el.isContentEditable) return true;
  return false;
}

// The element's role, or null when it has none. "none" and "presentation" give
// way to the implicit role when the element is focusable or carries global
// ARIA attributes.
export function getRole(el) {
  const explicit = explicitRole(el);
  if (explicit === 'none' || explicit === 'presentation') {
    const conflict = isFocusable(el) || arraySome(GLOBAL_ARIA_ATTRIBUTES, (a) => el.hasAttribute(a));
    if (!conflict) return 'presentation';
    return implicitRole(el);
  }
  if (explicit) return explicit;
  const implicit = implicitRole(el);
  return implicit === 'presentation' ? 'presentation' : implicit;
}
