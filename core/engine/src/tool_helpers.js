// Helpers for tools that read a page: console error counting, the page as
// Markdown, text search, CSS queries and selector suggestions. Added to
// window.__zq once (the __mcpSupport flag); an engine that has them already is
// left as it is.

import { composedDescendants } from './dom.js';

const zq = window.__zq;
if (zq && !zq.__mcpSupport) {
  zq.__mcpSupport = true;
  Object.assign(zq, {
    consoleErrors, extractMarkdown, searchPage, findElementsCSS, suggestSelectors, allElements,
  });
}

let errorCount = null;

// The number of console.error calls since the first call of this function.
function consoleErrors() {
  if (errorCount === null) {
    errorCount = 0;
    const original = console.error;
    console.error = function countedError(...args) {
      errorCount++;
      return original.apply(this, args);
    };
  }
  return errorCount;
}

const SKIPPED = 'script, style, noscript, svg, iframe';

function markdownOf(node) {
  if (node.nodeType === 3) return node.textContent.replace(/\s+/g, ' ');
  if (node.nodeType !== 1) return '';
  const inner = () => Array.from(node.childNodes, markdownOf).join('');
  const tag = node.localName;
  const heading = /^h([1-6])$/.exec(tag);
  if (heading) return `\n${'#'.repeat(Number(heading[1]))} ${inner().trim()}\n`;
  switch (tag) {
    case 'p':
    case 'div':
      return `\n${inner().trim()}\n`;
    case 'br':
      return '\n';
    case 'li':
      return `- ${inner().trim()}\n`;
    case 'a':
      return `[${inner().trim()}](${node.getAttribute('href') || ''})`;
    case 'strong':
    case 'b':
      return `**${inner()}**`;
    case 'em':
    case 'i':
      return `*${inner()}*`;
    case 'code':
      return `\`${inner()}\``;
    case 'pre':
      return `\n\`\`\`\n${node.textContent}\n\`\`\`\n`;
    case 'img':
      return `![${node.getAttribute('alt') || ''}](${node.getAttribute('src') || ''})`;
    default:
      return inner();
  }
}

// The page's body as Markdown, without scripts, styles and embedded documents.
function extractMarkdown() {
  if (!document.body) return '';
  const copy = document.body.cloneNode(true);
  for (const skipped of copy.querySelectorAll(SKIPPED)) skipped.remove();
  return markdownOf(copy).replace(/\n{3,}/g, '\n\n').trim();
}

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
}

// Searches the visible text of the selector's element (else the body) for
// `pattern`; JSON text of {total, has_more, matches} or {error}.
function searchPage(pattern, isRegex, caseSensitive, contextChars, selector, maxMatches) {
  let re;
  try {
    re = new RegExp(isRegex ? String(pattern) : escapeRegExp(String(pattern)), caseSensitive ? 'g' : 'gi');
  } catch (e) {
    return JSON.stringify({ error: 'Invalid pattern' });
  }
  let root = document.body;
  if (selector) {
    try {
      root = document.querySelector(selector) || root;
    } catch (e) {
      return JSON.stringify({ error: 'Invalid selector' });
    }
  }
  const text = root ? (root.innerText ?? root.textContent ?? '') : '';
  const max = Number.isFinite(maxMatches) && maxMatches >= 0 ? maxMatches : Infinity;
  const context = Number.isFinite(contextChars) && contextChars > 0 ? Math.floor(contextChars) : 0;
  const matches = [];
  // Zero-length matches show nothing: move past them (so an empty pattern ends
  // with no match).
  while (matches.length < max) {
    const m = re.exec(text);
    if (!m) break;
    if (m[0].length === 0) {
      re.lastIndex = m.index + 1;
      if (re.lastIndex > text.length) break;
      continue;
    }
    matches.push({
      match_text: m[0],
      context: text.slice(Math.max(0, m.index - context), m.index + m[0].length + context),
      element_path: '',
      char_position: m.index,
    });
  }
  return JSON.stringify({ total: matches.length, has_more: false, matches });
}

// The first `limit` elements matching a CSS selector with the listed
// attributes (and their text); JSON text of the list or of {error}.
function findElementsCSS(selector, attributes, limit, includeText) {
  try {
    const found = Array.from(document.querySelectorAll(selector));
    const count = Number.isFinite(limit) && limit >= 0 ? limit : found.length;
    return JSON.stringify(found.slice(0, count).map((el, index) => {
      const entry = { index, tag: el.localName.toLowerCase() };
      for (const name of Array.isArray(attributes) ? attributes : []) {
        const value = el.getAttribute(String(name));
        if (value !== null) entry[name] = value;
      }
      if (includeText) entry.text = (el.textContent || '').trim().slice(0, 200);
      return entry;
    }));
  } catch (e) {
    return JSON.stringify({ error: e && e.message !== undefined ? String(e.message) : String(e) });
  }
}

// A CSS string: double quotes, with quotes, backslashes and line breaks escaped.
function cssString(text) {
  return `"${text.replace(/[\\"]/g, '\\$&').replace(/\n/g, '\\a ').replace(/\r/g, '\\d ').replace(/\f/g, '\\c ')}"`;
}

// Element ids and selectors for the page's form fields, buttons and links.
function suggestSelectors() {
  const ids = [];
  for (const el of document.querySelectorAll('[id]')) {
    if (ids.length >= 50) break;
    if (el.id) ids.push(el.id);
  }
  const inputs = Array.from(document.querySelectorAll('input, textarea, select, button, a'), (el) => {
    let selector = el.localName;
    if (el.id) selector += `#${CSS.escape(el.id)}`;
    for (const attr of ['name', 'type']) {
      const value = el.getAttribute(attr);
      if (value !== null) selector += `[${attr}=${cssString(value)}]`;
    }
    return selector;
  }).slice(0, 50);
  return JSON.stringify({ ids, inputs });
}

// Every element below `root` (else the document) in document order, each
// open shadow root's elements right after their host.
function allElements(root) {
  const start = root && (root.nodeType === 1 || root.nodeType === 9 || root.nodeType === 11) ? root : document;
  return composedDescendants(start).filter((el) => el.localName !== 'x-zq-highlight');
}
