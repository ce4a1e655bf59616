// Text normalisation and the matchers that selector bodies describe.

import { push as arrayPush } from './builtins.js';

export function normalizeWhiteSpace(text) {
  return String(text).replace(/[\u200b\u00ad]/g, '').replace(/\s+/g, ' ').trim();
}

// Drops the stateful flags so that repeated tests start at index 0.
export function makeRegExp(source, flags) {
  return new RegExp(source, flags.replace(/[gy]/g, ''));
}

// A regular expression written as /source/flags, or null.
export function parseRegexLiteral(body) {
  if (body.length < 2 || body[0] !== '/') return null;
  const close = body.lastIndexOf('/');
  if (close <= 0) return null;
  const flags = body.slice(close + 1);
  if (!/^[dgimsuvy]*$/.test(flags)) return null;
  return makeRegExp(body.slice(1, close), flags);
}

// A JSON string literal, or null when `text` is not exactly one.
export function parseJsonString(text) {
  if (text.length < 2 || text[0] !== '"' || text[text.length - 1] !== '"') return null;
  try {
    const value = JSON.parse(text);
    return typeof value === 'string' ? value : null;
  } catch (e) {
    return null;
  }
}

// Kinds of text matcher: exact (whole normalised text, case kept), contains
// (normalised, case-insensitive substring) and regex (tested on the normalised text).
export function exactMatcher(text) {
  const want = normalizeWhiteSpace(text);
  return { kind: 'exact', test: (s) => normalizeWhiteSpace(s) === want, text: want };
}

export function containsMatcher(text) {
  const want = normalizeWhiteSpace(text).toLowerCase();
  return { kind: 'contains', test: (s) => normalizeWhiteSpace(s).toLowerCase().includes(want), text: want };
}

export function regexMatcher(re) {
  return { kind: 'regex', test: (s) => re.test(normalizeWhiteSpace(s)), text: String(re) };
}

// A body as users write it after text=, label=, placeholder=, alt= or title=:
// /re/flags, "exact" (also 'exact'), or anything else as a case-insensitive substring.
export function userTextMatcher(body) {
  const re = parseRegexLiteral(body);
  if (re) return regexMatcher(re);
  if (body.length >= 2) {
    const q = body[0];
    if ((q === '"' || q === "'") && body[body.length - 1] === q) {
      const json = q === '"' ? parseJsonString(body) : null;
      return exactMatcher(json !== null ? json : body.slice(1, -1));
    }
  }
  return containsMatcher(body);
}

// A body written by the builders: a JSON string literal followed by "s"
// (exact) or "i" (case-insensitive substring), or /re/flags. Anything else is
// read as a user body.
export function builderTextMatcher(body) {
  const re = parseRegexLiteral(body);
  if (re) return regexMatcher(re);
  const last = body[body.length - 1];
  if (last === 's' || last === 'i') {
    const text = parseJsonString(body.slice(0, -1));
    if (text !== null) return last === 's' ? exactMatcher(text) : containsMatcher(text);
  }
  return userTextMatcher(body);
}

// Reads a quoted value at `pos` ("..." or '...' with backslash escapes).
// Returns {value, end} with `end` just past the closing quote, or null.
export function readQuoted(text, pos) {
  const quote = text[pos];
  if (quote !== '"' && quote !== "'") return null;
  let value = '';
  for (let i = pos + 1; i < text.length; i++) {
    const c = text[i];
    if (c === '\\' && i + 1 < text.length) {
      value += text[++i];
    } else if (c === quote) {
      return { value, end: i + 1 };
    } else {
      value += c;
    }
  }
  return null;
}

// Reads a /source/flags literal at `pos`, honouring escapes and [...] classes.
export function readRegex(text, pos) {
  if (text[pos] !== '/') return null;
  let inClass = false;
  for (let i = pos + 1; i < text.length; i++) {
    const c = text[i];
    if (c === '\\') {
      i++;
    } else if (inClass) {
      if (c === ']') inClass = false;
    } else if (c === '[') {
      inClass = true;
    } else if (c === '/') {
      let end = i + 1;
      while (end < text.length && /[a-z]/.test(text[end])) end++;
      return { source: text.slice(pos + 1, i), flags: text.slice(i + 1, end), end };
    }
  }
  return null;
}

// Parses one or more bracketed filters "[name=value]" as the role, attr and
// testid bodies carry them. Values: "text"s / "text"i / "text", /re/flags,
// or a bare word. A filter without "=" has the value true.
export function parseBracketFilters(text, what) {
  const filters = [];
  let pos = 0;
  const fail = (why) => {
    throw new Error(`malformed ${what} selector "${text}": ${why}`);
  };
  const skipBlanks = () => {
    while (pos < text.length && /\s/.test(text[pos])) pos++;
  };
  for (;;) {
    skipBlanks();
    if (pos >= text.length) return filters;
    if (text[pos] !== '[') fail(`expected "[" at position ${pos}`);
    pos++;
    skipBlanks();
    const nameStart = pos;
    while (pos < text.length && !/[\s=\]]/.test(text[pos])) pos++;
    const name = text.slice(nameStart, pos);
    if (!name) fail(`missing attribute name at position ${nameStart}`);
    skipBlanks();
    const filter = { name, value: true, kind: 'bare' };
    if (text[pos] === '=') {
      pos++;
      skipBlanks();
      const quoted = readQuoted(text, pos);
      const regex = quoted ? null : readRegex(text, pos);
      if (quoted) {
        pos = quoted.end;
        let suffix = '';
        if (text[pos] === 's' || text[pos] === 'i') suffix = text[pos++];
        Object.assign(filter, { value: quoted.value, kind: 'string', suffix });
      } else if (regex) {
        pos = regex.end;
        Object.assign(filter, { value: makeRegExp(regex.source, regex.flags), kind: 'regex' });
      } else {
        const start = pos;
        while (pos < text.length && text[pos] !== ']') pos++;
        Object.assign(filter, { value: text.slice(start, pos).trim(), kind: 'bare' });
      }
      skipBlanks();
    }
    if (text[pos] !== ']') fail(`expected "]" at position ${pos}`);
    pos++;
    arrayPush(filters, filter);
  }
}

// The matcher for a bracketed string or regex value: "s" exact, "i" or no
// suffix case-insensitive substring.
export function filterTextMatcher(filter) {
  if (filter.kind === 'regex') return regexMatcher(filter.value);
  const text = String(filter.value);
  return filter.kind === 'string' && filter.suffix === 's' ? exactMatcher(text) : containsMatcher(text);
}
