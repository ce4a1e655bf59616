// The selector engines. A search engine finds elements below a scope; a filter
// engine narrows (or, for internal:or, widens) the matches so far.

import { push as arrayPush, filter as arrayFilter, some as arraySome, every as arrayEvery } from '../builtins.js';

import { concat, each, filter as filterArray, push, querySelectorAll, setOf } from '../builtins.js';
import {
  composedDescendants, DOCUMENT_NODE, elementText, ELEMENT_NODE, isVisible, renderedChildElements,
  shadowRootsBelow,
} from '../dom.js';
import { getAccessibleName, labelTexts } from '../aria/name.js';
import { getRole } from '../aria/roles.js';
import {
  getChecked, getExpanded, getLevel, getPressed, getSelected, isDisabled, isHiddenForAria,
} from '../aria/states.js';
import {
  builderTextMatcher, containsMatcher, filterTextMatcher, parseBracketFilters, parseJsonString,
  parseRegexLiteral, regexMatcher, userTextMatcher,
} from '../text.js';
import { parseSelector } from './parser.js';

// ---- search engines ------------------------------------------------------

function css(scope, body, ctx) {
  if (body.startsWith('internal:')) {
    if (body.startsWith('internal:control=enter-frame')) {
      throw new Error(`"${body}" cannot be evaluated inside a document: the frame it enters must be resolved first`);
    }
    if (/^internal:has(-not)?-cross-frame-error/.test(body)) {
      throw new Error(`"${body}": the inner locator of a has/hasNot filter belongs to a different page or frame`);
    }
    throw new Error(`unknown selector engine in "${body}"`);
  }
  const roots = concat([scope], shadowRootsBelow(scope));
  const found = [];
  for (const root of each(roots)) {
    for (const el of querySelectorAll(root, body)) push(found, el);
  }
  return roots.length > 1 ? ctx.sort(found) : found;
}

function xpath(scope, body) {
  const doc = scope.nodeType === DOCUMENT_NODE ? scope : scope.ownerDocument;
  // An absolute path starts at the scope, not at the document, below the first part.
  const expression = body.startsWith('/') && scope.nodeType !== DOCUMENT_NODE ? `.${body}` : body;
  const result = doc.evaluate(expression, scope, null, 7 /* ORDERED_NODE_SNAPSHOT_TYPE */, null);
  const found = [];
  for (let i = 0; i < result.snapshotLength; i++) {
    const node = result.snapshotItem(i);
    if (node.nodeType === ELEMENT_NODE) arrayPush(found, node);
  }
  return found;
}

function byId(scope, body) {
  return arrayFilter(composedDescendants(scope), (el) => el.id === body);
}

// The innermost elements whose text matches: an element is left out when one of
// its children matches as well.
function textSearch(scope, matcher, ctx) {
  const matches = (el) => {
    if (!ctx.textMatches.has(matcher)) ctx.textMatches.set(matcher, new Map());
    const memo = ctx.textMatches.get(matcher);
    if (!memo.has(el)) memo.set(el, matcher.test(elementText(el, ctx.textCache)));
    return memo.get(el);
  };
  return arrayFilter(composedDescendants(scope), 
    (el) => matches(el) && !arraySome(renderedChildElements(el), (child) => matches(child)));
}

function attributeSearch(scope, name, matcher) {
  return arrayFilter(composedDescendants(scope), (el) => {
    const value = el.getAttribute(name);
    return value !== null && matcher.test(value);
  });
}

function attrFilters(scope, body, what) {
  const filters = parseBracketFilters(body, what);
  if (!filters.length) throw new Error(`malformed ${what} selector "${body}": expected [name=value]`);
  return arrayFilter(composedDescendants(scope), (el) => arrayEvery(filters, (f) => {
    const value = el.getAttribute(f.name);
    if (value === null) return false;
    if (f.kind === 'bare' && f.value === true) return true;
    return filterTextMatcher(f).test(value);
  }));
}

function labelSearch(scope, matcher) {
  return arrayFilter(composedDescendants(scope), (el) => arraySome(labelTexts(el), (t) => matcher.test(t)));
}

function testIdSearch(scope, body) {
  const id = parseJsonString(body) ?? (body.length >= 2 && body[0] === '"' && body.endsWith('"') ? body.slice(1, -1) : body);
  return arrayFilter(composedDescendants(scope), (el) => el.getAttribute('data-testid') === id);
}

// ---- role ----------------------------------------------------------------

const ROLE_FILTERS = ['name', 'checked', 'disabled', 'expanded', 'level', 'pressed', 'selected', 'include-hidden'];

function parseBoolOrMixed(filter, allowMixed) {
  const value = filter.value;
  if (value === true || value === 'true') return true;
  if (value === 'false') return false;
  if (allowMixed && value === 'mixed') return 'mixed';
  throw new Error(`"${filter.name}" in a role selector must be true or false${allowMixed ? ' or "mixed"' : ''}, got ${JSON.stringify(String(value))}`);
}

export function parseRoleBody(body) {
  const open = body.indexOf('[');
  const role = (open === -1 ? body : body.slice(0, open)).trim().toLowerCase();
  if (!role) throw new Error(`role selector "${body}" names no role`);
  const options = { role };
  for (const f of each(parseBracketFilters(open === -1 ? '' : body.slice(open), 'role'))) {
    const name = f.name.toLowerCase();
    if (!ROLE_FILTERS.includes(name)) {
      throw new Error(`unknown filter "${f.name}" in role selector "${body}"; expected one of ${ROLE_FILTERS.join(', ')}`);
    }
    switch (name) {
      case 'name':
        options.name = filterTextMatcher(f.kind === 'bare' && f.value === true ? { kind: 'string', value: '' } : f);
        break;
      case 'checked':
      case 'pressed':
        options[name] = parseBoolOrMixed(f, true);
        break;
      case 'level': {
        const level = Number(f.value);
        if (!Number.isInteger(level)) throw new Error(`"level" in a role selector must be an integer, got ${JSON.stringify(String(f.value))}`);
        options.level = level;
        break;
      }
      case 'include-hidden':
        options.includeHidden = parseBoolOrMixed(f, false);
        break;
      default:
        options[name] = parseBoolOrMixed(f, false);
    }
  }
  return options;
}

export function matchesRole(el, o) {
  const role = getRole(el);
  if (role !== o.role) return false;
  if (!o.includeHidden && isHiddenForAria(el)) return false;
  if (o.checked !== undefined && getChecked(el, role) !== o.checked) return false;
  if (o.pressed !== undefined && getPressed(el, role) !== o.pressed) return false;
  if (o.expanded !== undefined && getExpanded(el) !== o.expanded) return false;
  if (o.selected !== undefined && getSelected(el, role) !== o.selected) return false;
  if (o.disabled !== undefined && isDisabled(el) !== o.disabled) return false;
  if (o.level !== undefined && getLevel(el, role) !== o.level) return false;
  if (o.name && !o.name.test(getAccessibleName(el))) return false;
  return true;
}

function roleSearch(scope, body) {
  const options = parseRoleBody(body);
  return arrayFilter(composedDescendants(scope), (el) => matchesRole(el, options));
}

// ---- filters ---------------------------------------------------------------

function nth(elements, body) {
  const text = body.trim();
  if (!/^-?\d+$/.test(text)) throw new Error(`invalid nth index "${body}": expected an integer`);
  let index = Number(text);
  if (index < 0) index += elements.length;
  return index >= 0 && index < elements.length ? [elements[index]] : [];
}

function visible(elements, body) {
  const text = body.trim();
  if (text !== 'true' && text !== 'false') throw new Error(`invalid visible value "${body}": expected true or false`);
  const want = text === 'true';
  return arrayFilter(elements, (el) => isVisible(el) === want);
}

// Inner selectors arrive bare (has=div) or as a JSON string literal (as the
// locator builders write them).
function innerSelector(body) {
  const json = parseJsonString(body);
  return parseSelector(json !== null ? json : body);
}

// has-text bodies: a JSON string literal or bare text ask whether the text is
// contained (case-insensitive, white space normalised); /re/flags tests it.
function containedTextMatcher(body) {
  const json = parseJsonString(body);
  if (json !== null) return containsMatcher(json);
  const re = parseRegexLiteral(body);
  if (re) return regexMatcher(re);
  return containsMatcher(body);
}

function has(elements, body, ctx, want) {
  const parts = innerSelector(body);
  return arrayFilter(elements, (el) => (ctx.evaluate(parts, el).length > 0) === want);
}

function hasText(elements, body, ctx, want) {
  const matcher = containedTextMatcher(body);
  return filterArray(elements, (el) => matcher.test(elementText(el, ctx.textCache)) === want);
}

function and(elements, body, ctx) {
  const other = setOf(ctx.evaluate(innerSelector(body), ctx.root));
  return filterArray(elements, (el) => other.has(el));
}

function or(elements, body, ctx) {
  return ctx.sort(concat(elements, ctx.evaluate(innerSelector(body), ctx.root)));
}

// ---- table ----------------------------------------------------------------

const search = (fn) => ({ search: fn });
const filter = (fn) => ({ filter: fn });

export const ENGINES = {
  'css': search(css),
  'text': search((scope, body, ctx) => textSearch(scope, userTextMatcher(body), ctx)),
  'role': search(roleSearch),
  'testid': search(testIdSearch),
  'label': search((scope, body) => labelSearch(scope, userTextMatcher(body))),
  'placeholder': search((scope, body) => attributeSearch(scope, 'placeholder', userTextMatcher(body))),
  'alt': search((scope, body) => attributeSearch(scope, 'alt', userTextMatcher(body))),
  'title': search((scope, body) => attributeSearch(scope, 'title', userTextMatcher(body))),
  'xpath': search(xpath),
  'id': search(byId),
  'nth': filter(nth),
  'visible': filter(visible),
  'has': filter((els, body, ctx) => has(els, body, ctx, true)),
  'has-text': filter((els, body, ctx) => hasText(els, body, ctx, true)),
  'has-not': filter((els, body, ctx) => has(els, body, ctx, false)),
  'has-not-text': filter((els, body, ctx) => hasText(els, body, ctx, false)),
  'internal:and': filter(and),
  'internal:or': filter(or),
  'internal:text': search((scope, body, ctx) => textSearch(scope, builderTextMatcher(body), ctx)),
  'internal:label': search((scope, body) => labelSearch(scope, builderTextMatcher(body))),
  'internal:attr': search((scope, body) => attrFilters(scope, body, 'internal:attr')),
  'internal:testid': search((scope, body) => attrFilters(scope, body, 'internal:testid')),
  'internal:role': search(roleSearch),
};
