'use strict';
// The form recorded locator texts must have, as the JavaScript code generator
// accepts them: a chain of the locator builder calls below, whose arguments
// are string, number, boolean or regular-expression literals or flat objects
// of them, written with single blanks as the engine writes them.

const CALLS = new Set([
  'locator', 'getByRole', 'getByText', 'getByLabel', 'getByTestId', 'getByPlaceholder', 'getByAltText',
  'getByTitle', 'nth', 'first', 'last', 'filter',
]);

// Returns null when `text` has the form, else the reason it has not.
function locatorFormError(text) {
  let pos = 0;
  const fail = (why) => {
    throw new Error(`${why} at ${pos}: ${JSON.stringify(text)}`);
  };
  const eat = (s) => {
    if (!text.startsWith(s, pos)) fail(`expected ${JSON.stringify(s)}`);
    pos += s.length;
  };
  const string = () => {
    eat("'");
    for (;;) {
      if (pos >= text.length) fail('unterminated string');
      const c = text[pos++];
      if (c === "'") return;
      if (c === '\n' || c === '\r' || c === '\u2028' || c === '\u2029') fail('line break in a string');
      if (c === '\\') {
        const e = text[pos++];
        if (e === 'u') {
          if (!/^[0-9a-f]{4}$/i.test(text.slice(pos, pos + 4))) fail('bad \\u escape');
          pos += 4;
        } else if (!"\\'nrt".includes(e)) {
          fail('unknown escape');
        }
      }
    }
  };
  const regex = () => {
    const start = pos;
    eat('/');
    let inClass = false;
    for (;;) {
      if (pos >= text.length) fail('unterminated regular expression');
      const c = text[pos++];
      if (c === '\n' || c === '\r') fail('line break in a regular expression');
      if (c === '\\') pos++;
      else if (inClass) inClass = c !== ']';
      else if (c === '[') inClass = true;
      else if (c === '/') break;
    }
    const source = text.slice(start + 1, pos - 1);
    const flags = /^[dgimsuy]*/.exec(text.slice(pos))[0];
    pos += flags.length;
    if (!source) fail('empty regular expression');
    try {
      new RegExp(source, flags);
    } catch (e) {
      fail(`invalid regular expression (${e.message})`);
    }
  };
  const literal = () => {
    const c = text[pos];
    if (c === "'") return string();
    if (c === '/') return regex();
    const m = /^(true|false|-?\d+(\.\d+)?)(?![\w$])/.exec(text.slice(pos));
    if (!m) fail('expected a literal');
    pos += m[0].length;
  };
  const object = () => {
    eat('{ ');
    for (let first = true; ; first = false) {
      if (!first) eat(', ');
      const key = /^[A-Za-z_$][\w$]*/.exec(text.slice(pos));
      if (!key) fail('expected a key');
      pos += key[0].length;
      eat(': ');
      literal();
      if (text.startsWith(' }', pos)) break;
    }
    eat(' }');
  };
  try {
    for (let first = true; ; first = false) {
      if (!first) eat('.');
      const name = /^[A-Za-z]+/.exec(text.slice(pos));
      if (!name || !CALLS.has(name[0])) fail('expected a builder call');
      pos += name[0].length;
      eat('(');
      for (let arg = 0; text[pos] !== ')'; arg++) {
        if (arg) eat(', ');
        if (text[pos] === '{') object();
        else literal();
      }
      eat(')');
      if (pos === text.length) return null;
    }
  } catch (e) {
    return e.message;
  }
}

module.exports = { locatorFormError };
