// Selector text rendered as the JavaScript locator calls that build it, such
// as getByRole('button', { name: 'Save' }).nth(1): what the picker and the
// recorder show for a generated selector, and what recorded code calls.
//
// The text is always a chain of the calls locator, getByRole, getByText,
// getByLabel, getByTestId, getByPlaceholder, getByAltText, getByTitle, nth,
// first, last and filter, whose arguments are string, number, boolean and
// regular-expression literals or flat objects of them: a part that has no
// such call becomes locator() of its own selector text.

import { push as arrayPush } from '../builtins.js';

import { each, join, map } from '../builtins.js';
import { parseBracketFilters, parseJsonString, readRegex } from '../text.js';
import { parseSelector } from './parser.js';

function quote(text) {
  const escaped = text.replace(/\\/g, '\\\\').replace(/'/g, "\\'").replace(/\n/g, '\\n').replace(/\r/g, '\\r')
    .replace(/[\u0000-\u001f\u2028\u2029]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
  return `'${escaped}'`;
}

// A /source/flags literal for a regular expression, or null when the text
// would not make one.
function regexLiteral(source, flags) {
  if (!source || /[\n\r\u2028\u2029]/.test(source) || !/^[dgimsuy]*$/.test(flags)) return null;
  try {
    new RegExp(source, flags);
  } catch (e) {
    return null;
  }
  return `/${source}/${flags}`;
}

// A part with no call of its own, as locator() of its selector text.
class Unrendered extends Error {}

// A builder text body: "text"s / "text"i or /re/flags, as a JavaScript argument
// and whether it asks for an exact match.
function textArgument(body) {
  const regex = readRegex(body, 0);
  if (regex && regex.end === body.length) {
    const arg = regexLiteral(regex.source, regex.flags);
    if (!arg) throw new Unrendered();
    return { arg, exact: false };
  }
  const last = body[body.length - 1];
  const json = parseJsonString(last === 's' || last === 'i' ? body.slice(0, -1) : body);
  if (json !== null) return { arg: quote(json), exact: last === 's' };
  return { arg: quote(body), exact: false };
}

function filterArgument(filter) {
  if (filter.kind === 'regex') {
    const arg = regexLiteral(filter.value.source, filter.value.flags);
    if (!arg) throw new Unrendered();
    return { arg, exact: false };
  }
  return { arg: quote(String(filter.value)), exact: filter.kind === 'string' && filter.suffix === 's' };
}

const withExact = ({ arg, exact }) => (exact ? `${arg}, { exact: true }` : arg);

// A bare filter value: true, false and numbers as they are, other words quoted.
function bareValue(value) {
  if (value === true || value === 'true') return 'true';
  if (value === 'false') return 'false';
  if (/^-?\d+(\.\d+)?$/.test(String(value))) return String(Number(value));
  return quote(String(value));
}

const ROLE_OPTIONS = {
  checked: 'checked', disabled: 'disabled', expanded: 'expanded', level: 'level', pressed: 'pressed',
  selected: 'selected', 'include-hidden': 'includeHidden',
};

function roleCall(body) {
  const open = body.indexOf('[');
  const role = (open === -1 ? body : body.slice(0, open)).trim();
  if (!role) throw new Unrendered();
  const options = [];
  for (const f of each(parseBracketFilters(open === -1 ? '' : body.slice(open), 'role'))) {
    if (f.name === 'name') {
      const { arg, exact } = filterArgument(f);
      arrayPush(options, `name: ${arg}`);
      if (exact) arrayPush(options, 'exact: true');
    } else if (ROLE_OPTIONS[f.name] && f.kind !== 'regex') {
      arrayPush(options, `${ROLE_OPTIONS[f.name]}: ${f.kind === 'string' ? quote(f.value) : bareValue(f.value)}`);
    } else {
      throw new Unrendered();
    }
  }
  return `getByRole(${quote(role)}${options.length ? `, { ${options.join(', ')} }` : ''})`;
}

const ATTRIBUTE_CALLS = { placeholder: 'getByPlaceholder', alt: 'getByAltText', title: 'getByTitle' };

function partCall({ engine, body }) {
  switch (engine) {
    case 'css':
      return `locator(${quote(body)})`;
    case 'nth': {
      const index = body.trim();
      if (!/^-?\d+$/.test(index)) break;
      if (Number(index) === 0) return 'first()';
      if (Number(index) === -1) return 'last()';
      return `nth(${Number(index)})`;
    }
    case 'internal:role':
      return roleCall(body);
    case 'internal:text':
      return `getByText(${withExact(textArgument(body))})`;
    case 'internal:label':
      return `getByLabel(${withExact(textArgument(body))})`;
    case 'internal:testid': {
      const filters = parseBracketFilters(body, engine);
      if (filters.length !== 1) break;
      return `getByTestId(${filterArgument(filters[0]).arg})`;
    }
    case 'internal:attr': {
      const filters = parseBracketFilters(body, engine);
      const call = filters.length === 1 && ATTRIBUTE_CALLS[filters[0].name];
      if (call) return `${call}(${withExact(filterArgument(filters[0]))})`;
      break;
    }
    case 'visible': {
      const value = body.trim();
      if (value === 'true' || value === 'false') return `filter({ visible: ${value} })`;
      break;
    }
    case 'has-text':
    case 'has-not-text': {
      // "text" and "text"i match a part of the text, as the filter does; an
      // exact "text"s has no such call.
      const call = engine === 'has-text' ? 'hasText' : 'hasNotText';
      if (!body.startsWith('"')) return `filter({ ${call}: ${quote(body)} })`;
      const suffix = body[body.length - 1];
      const json = parseJsonString(suffix === 'i' || suffix === 's' ? body.slice(0, -1) : body);
      if (json === null || suffix === 's') break;
      return `filter({ ${call}: ${quote(json)} })`;
    }
    default:
      break;
  }
  throw new Unrendered();
}

function partText({ engine, body }) {
  return engine === 'css' ? body : `${engine}=${body}`;
}

export function asLocator(language, selector) {
  return join(map(parseSelector(selector), (part) => {
    try {
      return partCall(part);
    } catch (e) {
      // A part the builders cannot express (or whose body does not parse).
      return `locator(${quote(partText(part))})`;
    }
  }), '.');
}
