// The accessibility script: adds accessibilityTree(depth) to window.__zq (once
// per engine object, guarded by its __axSupport flag). It gives the page's
// accessibility tree as a flat list of nodes, numbering the elements it visits
// with the data-zqref attribute so that a node can be found again.

import { getAccessibleName } from './aria/name.js';
import { explicitRole, getRole } from './aria/roles.js';
import { getChecked, getExpanded, getSelected, isDisabled, isHiddenForAria } from './aria/states.js';

const REF = 'data-zqref';
const ROOT_ROLE = 'RootWebArea';

const TAG_ROLES = {
  A: 'link', NAV: 'navigation', MAIN: 'main', HEADER: 'banner', FOOTER: 'contentinfo', ASIDE: 'complementary',
  SECTION: 'region', ARTICLE: 'article', FORM: 'form', TABLE: 'table', THEAD: 'rowgroup', TBODY: 'rowgroup',
  TR: 'row', TH: 'columnheader', BLOCKQUOTE: 'blockquote', CODE: 'code', TD: 'cell', UL: 'list', OL: 'list',
  DL: 'list', LI: 'listitem', DT: 'term', DD: 'definition', DIALOG: 'dialog', DETAILS: 'group',
  PROGRESS: 'progressbar', METER: 'meter', OUTPUT: 'status', HR: 'separator', IMG: 'img', FIGURE: 'figure',
  PRE: 'generic',
};

function axRole(el) {
  // The browser's tree shows a password field as a text box, and a link
  // without an address as plain text.
  if (el.localName === 'input' && el.type === 'password' && !explicitRole(el)) return 'textbox';
  if (el.localName === 'a' && !el.hasAttribute('href') && !explicitRole(el)) return '';
  let role = getRole(el);
  // Elements that are only implicitly generic take their tag's role, or none.
  if (role === 'generic' && explicitRole(el) !== 'generic') role = null;
  if (!role) role = TAG_ROLES[el.tagName] || '';
  return role;
}

function stateText(value) {
  if (value === true) return 'true';
  if (value === false) return 'false';
  if (value === 'mixed') return 'mixed';
  return '';
}

function numberAttr(el, name, fallback) {
  const value = parseFloat(el.getAttribute(name));
  if (Number.isFinite(value)) return value;
  return fallback;
}

// Roles whose node carries the element's text value, as the browser's own tree
// gives it: what is typed into a field, the chosen option of a drop-down, the
// text of an ARIA text box. Number fields and sliders have a numeric value,
// which the tree does not carry as text.
const VALUE_ROLES = new Set(['textbox', 'searchbox', 'combobox']);
const PLAIN_VALUE_TYPES = new Set(['', 'text', 'search', 'email', 'tel', 'url', 'password']);

function textValue(el, role) {
  if (!VALUE_ROLES.has(role)) return '';
  if (el.localName === 'textarea') return el.value;
  if (el.localName === 'input') {
    if (!PLAIN_VALUE_TYPES.has(el.getAttribute('type') === null ? '' : el.type)) return '';
    // A password field shows as many bullets as it holds characters.
    return el.type === 'password' ? '\u2022'.repeat(Array.from(el.value).length) : el.value;
  }
  if (el.localName === 'select') {
    const option = el.selectedOptions && el.selectedOptions[0];
    return option ? option.label : '';
  }
  return el.isContentEditable || explicitRole(el) ? el.textContent || '' : '';
}

// The nesting level of a list item: the number of lists it is in, unless
// aria-level gives one.
function listItemLevel(el) {
  let level = 0;
  for (let e = el.parentElement; e; e = e.parentElement) if (axRole(e) === 'list') level += 1;
  return level;
}

// Roles that the browser's own tree names only from labels, never from their
// content (which the accessible name computation would give a row).
const LABEL_NAMED_ROLES = new Set(['row']);

function labelled(el) {
  return el.hasAttribute('aria-labelledby') || el.hasAttribute('aria-label') || el.hasAttribute('title');
}

// The element's address as the browser's own tree gives it: its href when that
// is a full URL (a relative one that the document's address cannot resolve, as
// in about:blank, gives none).
function addressOf(el) {
  const href = el.href;
  return typeof href === 'string' && /^[a-z][a-z0-9+.-]*:/i.test(href) ? href : '';
}

function nodeFor(el, role, id, parentId) {
  // The name comes from the accessible name computation alone: roles that do
  // not take their name from their content (landmarks, lists, list items,
  // paragraphs, tables) stay unnamed without a label, as in the browser's own
  // tree.
  const computed = LABEL_NAMED_ROLES.has(role) && !labelled(el) ? '' : getAccessibleName(el);
  const name = role === ROOT_ROLE ? el.ownerDocument.title : computed
    || ['aria-label', 'alt', 'title', 'placeholder'].map((a) => el.getAttribute(a)).find((v) => v)
    || '';
  const headingLevel = /^H([1-6])$/.exec(el.tagName);
  let level = headingLevel ? Number(headingLevel[1]) : 0;
  if (role === 'listitem') level = listItemLevel(el);
  const ariaLevel = parseInt(el.getAttribute('aria-level'), 10);
  if (Number.isInteger(ariaLevel)) level = ariaLevel;
  let expanded = el.getAttribute('aria-expanded');
  // A drop-down list is a collapsed combo box until it opens.
  if (expanded === null && el.localName === 'select' && role === 'combobox') expanded = 'false';
  return {
    nodeId: String(id),
    parentId,
    backendId: id,
    role,
    name,
    value: textValue(el, role),
    ignored: false,
    description: el.getAttribute('aria-description') || '',
    checked: stateText(getChecked(el, getRole(el))),
    disabled: isDisabled(el),
    readonly: el.getAttribute('aria-readonly') === 'true' || (!!el.readOnly && 'readOnly' in el),
    level,
    valueMin: numberAttr(el, 'aria-valuemin', el.min !== undefined && el.min !== '' ? Number(el.min) : 0),
    valueMax: numberAttr(el, 'aria-valuemax', el.max !== undefined && el.max !== '' ? Number(el.max) : 0),
    valueNow: numberAttr(el, 'aria-valuenow', typeof el.valueAsNumber === 'number' && !Number.isNaN(el.valueAsNumber) ? el.valueAsNumber : 0),
    valueText: el.getAttribute('aria-valuetext') || '',
    expanded: expanded === 'true' || expanded === 'false' ? expanded : '',
    selected: getSelected(el, getRole(el)) === true,
    required: el.getAttribute('aria-required') === 'true' || !!el.required,
    url: addressOf(el),
    keyShortcuts: el.getAttribute('aria-keyshortcuts') || '',
  };
}

function accessibilityTree(maxDepth) {
  const doc = document;
  for (const el of doc.querySelectorAll(`[${REF}]`)) el.removeAttribute(REF);
  const limit = Number.isInteger(maxDepth) && maxDepth >= 0 ? maxDepth : Infinity;
  const nodes = [];
  let counter = 0;

  const walkChildren = (parent, depth, parentId, shadowFirst) => {
    const light = [...parent.children];
    const shadow = parent.shadowRoot ? [...parent.shadowRoot.children] : [];
    for (const child of shadowFirst ? [...shadow, ...light] : [...light, ...shadow]) walk(child, depth, parentId);
  };

  const walk = (el, depth, parentId) => {
    if (depth > limit) return;
    // Subtrees hidden from assistive technology are not part of the tree.
    if (el !== doc.documentElement && isHiddenForAria(el)) return;
    const id = counter++;
    el.setAttribute(REF, String(id));
    // The root element stands for the document: the tree's root is the web
    // area, as in the browser's own accessibility tree, which snapshots do not
    // show as a line of its own.
    const role = el === doc.documentElement && axRole(el) === 'document' ? ROOT_ROLE : axRole(el);
    if (!role || role === 'none' || role === 'presentation') {
      walkChildren(el, depth, parentId, false);
      return;
    }
    nodes.push(nodeFor(el, role, id, parentId));
    walkChildren(el, depth + 1, String(id), true);
  };

  if (doc.documentElement) walk(doc.documentElement, 0, null);
  return nodes;
}

const engine = window.__zq;
if (engine && !engine.__axSupport) {
  engine.accessibilityTree = accessibilityTree;
  engine.__axSupport = true;
}
