// Splits selector text into {engine, body} parts. The library does the same
// before it calls the engine; the engine needs it for the selectors nested in
// has=, internal:and= and internal:or= bodies and for the selectors it generates.

import { push as arrayPush } from '../builtins.js';

import { each, filter, map } from '../builtins.js';

const PREFIXES = [
  ['css=', 'css'],
  ['text=', 'text'],
  ['role=', 'role'],
  ['testid=', 'testid'],
  ['label=', 'label'],
  ['placeholder=', 'placeholder'],
  ['alt=', 'alt'],
  ['title=', 'title'],
  ['xpath=', 'xpath'],
  ['id=', 'id'],
  ['nth=', 'nth'],
  ['visible=', 'visible'],
  ['has=', 'has'],
  ['internal:has=', 'has'],
  ['has-text=', 'has-text'],
  ['internal:has-text=', 'has-text'],
  ['has-not=', 'has-not'],
  ['internal:has-not=', 'has-not'],
  ['has-not-text=', 'has-not-text'],
  ['internal:has-not-text=', 'has-not-text'],
  ['internal:and=', 'internal:and'],
  ['internal:or=', 'internal:or'],
  ['internal:text=', 'internal:text'],
  ['internal:label=', 'internal:label'],
  ['internal:attr=', 'internal:attr'],
  ['internal:testid=', 'internal:testid'],
  ['internal:role=', 'internal:role'],
];

// Unicode White_Space, which differs from String.prototype.trim at U+0085 and U+FEFF.
const WS = '\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const LEADING_WS = new RegExp(`^[${WS}]+`);
const TRAILING_WS = new RegExp(`[${WS}]+$`);

export function trimWhiteSpace(text) {
  return text.replace(LEADING_WS, '').replace(TRAILING_WS, '');
}

function splitChain(text) {
  if (!text.includes('>>')) return [text];
  const pieces = [];
  let start = 0;
  let quote = '';
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '\\' && i + 1 < text.length) {
      i++;
    } else if (quote) {
      if (c === quote) quote = '';
    } else if (c === '"' || c === "'") {
      quote = c;
    } else if (c === '>' && text[i + 1] === '>') {
      arrayPush(pieces, text.slice(start, i));
      start = i + 2;
      i++;
    }
  }
  arrayPush(pieces, text.slice(start));
  return pieces;
}

export function classifyPart(part) {
  for (const entry of each(PREFIXES)) {
    const prefix = entry[0];
    if (part.startsWith(prefix)) return { engine: entry[1], body: part.slice(prefix.length) };
  }
  return { engine: 'css', body: part };
}

export function parseSelector(selector) {
  const trimmed = trimWhiteSpace(String(selector));
  if (!trimmed) throw new Error('selector cannot be empty');
  return map(filter(map(splitChain(trimmed), trimWhiteSpace), (p) => p.length > 0), classifyPart);
}
