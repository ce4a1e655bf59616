// Selector text rendered as the JavaScript locator calls that build it, such
// as getByRole('button', { name: 'Save' }).nth(1): what the picker and the
// recorder show for a generated selector.

import { parseBracketFilters, parseJsonString, readRegex } from '../text.js';
import { parseSelector } from './parser.js';

function quote(text) {
  return `'${text.replace(/\\/g, '\\\\').replace(/'/g, "\\'").replace(/\n/g, '\\n').replace(/\r/g, '\\r')}'`;
}

// A builder text body: "text"s / "text"i or /re/flags, as a JavaScript argument
// and whether it asks for an exact match.
function textArgument(body) {
  const regex = readRegex(body, 0);
  if (regex && regex.end === body.length) return { arg: `/${regex.source}/${regex.flags}`, exact: false };
  const last = body[body.length - 1];
  const json = parseJsonString(last === 's' || last === 'i' ? body.slice(0, -1) : body);
  if (json !== null) return { arg: quote(json), exact: last === 's' };
  return { arg: quote(body), exact: false };
}

function filterArgument(filter) {
  if (filter.kind === 'regex') return { arg: String(filter.value), exact: false };
  return { arg: quote(String(filter.value)), exact: filter.kind === 'string' && filter.suffix === 's' };
}

const withExact = ({ arg, exact }) => (exact ? `${arg}, { exact: true }` : arg);

function roleCall(body) {
  const open = body.indexOf('[');
  const role = (open === -1 ? body : body.slice(0, open)).trim();
  const options = [];
  for (const f of parseBracketFilters(open === -1 ? '' : body.slice(open), 'role')) {
    if (f.name === 'name') {
      const { arg, exact } = filterArgument(f);
      options.push(`name: ${arg}`);
      if (exact) options.push('exact: true');
    } else if (f.name === 'include-hidden') {
      options.push(`includeHidden: ${f.value === true ? 'true' : f.value}`);
    } else {
      const value = f.value === true ? 'true' : f.kind === 'string' ? quote(f.value) : f.value;
      options.push(`${f.name}: ${value}`);
    }
  }
  return `getByRole(${quote(role)}${options.length ? `, { ${options.join(', ')} }` : ''})`;
}

const ATTRIBUTE_CALLS = { placeholder: 'getByPlaceholder', alt: 'getByAltText', title: 'getByTitle' };

function partCall({ engine, body }) {
  switch (engine) {
    case 'css':
      return `locator(${quote(body)})`;
    case 'nth':
      if (body.trim() === '0') return 'first()';
      if (body.trim() === '-1') return 'last()';
      return `nth(${Number(body)})`;
    case 'internal:role':
      return roleCall(body);
    case 'internal:text':
      return `getByText(${withExact(textArgument(body))})`;
    case 'internal:label':
      return `getByLabel(${withExact(textArgument(body))})`;
    case 'internal:testid': {
      const [f] = parseBracketFilters(body, engine);
      return `getByTestId(${filterArgument(f).arg})`;
    }
    case 'internal:attr': {
      const [f] = parseBracketFilters(body, engine);
      const call = ATTRIBUTE_CALLS[f.name];
      if (call) return `${call}(${withExact(filterArgument(f))})`;
      break;
    }
    case 'visible':
      return `filter({ visible: ${body.trim()} })`;
    case 'has-text':
    case 'has-not-text': {
      const json = parseJsonString(body);
      return `filter({ ${engine === 'has-text' ? 'hasText' : 'hasNotText'}: ${quote(json !== null ? json : body)} })`;
    }
    default:
      break;
  }
  return `locator(${quote(`${engine}=${body}`)})`;
}

export function asLocator(language, selector) {
  return parseSelector(selector).map(partCall).join('.');
}
