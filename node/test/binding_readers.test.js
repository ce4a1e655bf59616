'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { inspect } = require('node:util');
const t = require('./support/test_addon').load();

const read = (kind, value, extra) => JSON.parse(t.read(kind, value, extra));
const err = (message, code) => ({ message, code });
const MAX_U64 = '18446744073709551615';

function check(cases) {
  for (const [kind, value, expected, extra] of cases) {
    const label = `${kind} ${inspect(value)}`;
    if (expected && typeof expected === 'object' && 'message' in expected && 'code' in expected) {
      assert.throws(() => t.read(kind, value, extra), (e) => {
        assert.strictEqual(e.message, expected.message, label);
        assert.strictEqual(e.code, expected.code, label);
        return true;
      }, label);
    } else {
      assert.deepStrictEqual(read(kind, value, extra), expected, label);
    }
  }
}

const goto = (o) => ({ waitUntil: null, timeout: null, referer: null, ...o });

test('option records: absent values, field kinds and the " on Record.field" texts', () => {
  const notString = (shown, on) => err(`Failed to convert JavaScript value \`${shown}\` into string${on}`, 'StringExpected');
  check([
    ['GotoOptions', undefined, null],
    ['GotoOptions', null, null],
    ['GotoOptions', 5, goto({})],
    ['GotoOptions', { timeout: undefined, referer: 'r' }, goto({ referer: 'r' })],
    ['GotoOptions', { timeout: NaN }, goto({ timeout: 'NaN' })],
    ['GotoOptions', { timeout: null }, err('Failed to convert napi value Null into number on GotoOptions.timeout', 'NumberExpected')],
    ['GotoOptions', { timeout: '5' }, err('Failed to convert napi value String into number on GotoOptions.timeout', 'NumberExpected')],
    ['ClickOptions', { timeout: null }, err('Failed to convert napi value Null into number on ClickOptions.timeout', 'NumberExpected')],
    ['LaunchOptions', { headless: 1 }, err('Failed to convert napi value into boolean on LaunchOptions.headless', 'BooleanExpected')],
    ['LaunchOptions', { slowMo: 'x' }, err('Failed to convert napi value String into unsigned 32-bit integer on LaunchOptions.slowMo', 'NumberExpected')],
    ['LaunchOptions', { executablePath: 5 }, notString('5', ' on LaunchOptions.executablePath')],
    ['LaunchOptions', { args: 'x' }, err('Failed to get Array length on LaunchOptions.args', 'ArrayExpected')],
    ['LaunchOptions', { args: ['a', 5] }, notString('5', ' on LaunchOptions.args')],
    ['LaunchOptions', { args: [{ a: [1, 'b'] }] }, notString('Object {"a":[1,"b"]}', ' on LaunchOptions.args')],
    ['LaunchOptions', { args: [function named() {}] }, notString('function named(..) ', ' on LaunchOptions.args')],
    ['LaunchOptions', { args: [() => 1] }, notString('function anonymous(..) ', ' on LaunchOptions.args')],
    ['LaunchOptions', { args: [null] }, notString('Null', ' on LaunchOptions.args')],
    ['LaunchOptions', { args: [Symbol('s')] }, notString('Symbol', ' on LaunchOptions.args')],
    ['LaunchOptions', { args: [true] }, notString('true', ' on LaunchOptions.args')],
    ['LaunchOptions', { args: [10n] }, notString('10', ' on LaunchOptions.args')],
    ['ClickOptions', { position: {} }, err('Missing field `x` on ClickOptions.position', 'InvalidArg')],
    ['ClickOptions', { position: { x: 1 } }, err('Missing field `y` on ClickOptions.position', 'InvalidArg')],
    ['ClickOptions', { position: 5 }, err('Missing field `x` on ClickOptions.position', 'InvalidArg')],
    ['ClickOptions', { position: { x: '1', y: 2 } },
      err('Failed to convert napi value String into number on Point.x on ClickOptions.position', 'NumberExpected')],
    ['TapOptions', { force: 1 }, err('Failed to convert napi value into boolean on TapOptions.force', 'BooleanExpected')],
    ['RoleOptions', { name: 5 }, err('Value is none of these types `String`, `JsRegExpLike`,  on RoleOptions.name', 'InvalidArg')],
    ['PdfMarginOptions', { top: true }, err('Value is none of these types `String`, `Number`,  on PdfMarginOptions.top', 'InvalidArg')],
    ['JsRegExpLike', {}, err('Missing field `source`', 'InvalidArg')],
    ['JsRegExpLike', { source: null }, notString('Null', ' on JsRegExpLike.source')],
    ['filterOptions', { has: {} }, err('Missing field `selector` on FilterOptions.has', 'InvalidArg')],
  ]);
  const click = read('ClickOptions', { clickCount: 2.9, steps: -1, position: { x: 1.5, y: -2 }, modifiers: [] });
  assert.deepStrictEqual([click.clickCount, click.steps, click.position, click.modifiers], [2, 4294967295, { x: 1.5, y: -2 }, []]);
  const role = read('RoleOptions', { level: 2.5, name: /a.b/im, exact: false });
  assert.deepStrictEqual([role.level, role.name, role.exact], [2, { source: 'a.b', flags: 'im' }, false]);
  assert.deepStrictEqual(read('PdfMarginOptions', { top: '1cm', left: 2 }), { top: '1cm', right: null, bottom: null, left: 2 });
  assert.deepStrictEqual(read('LaunchOptions', { args: ['--a', '--b'], timeout: 2 ** 32 + 7 }).args, ['--a', '--b']);
  assert.strictEqual(read('LaunchOptions', { timeout: 2 ** 32 + 7 }).timeout, 2 ** 32 + 7);
  // A Locator-like object qualifies through a getter of its class.
  class Loc { get selector() { return 'css=a'; } }
  assert.deepStrictEqual(read('filterOptions', { has: new Loc(), visible: true }).has, { selector: 'css=a' });
});

test('a throwing getter gives back that very exception, and later fields are not read', () => {
  const thrown = new RangeError('from getter');
  assert.throws(() => t.read('GotoOptions', { get timeout() { throw thrown; } }), (e) => e === thrown);
  let touched = false;
  assert.throws(() => t.read('LaunchOptions', { headless: 1, get executablePath() { touched = true; return 'x'; } }),
    { code: 'BooleanExpected' });
  assert.strictEqual(touched, false);
  // A nested record given as null: the platform's own exception for making an object of null.
  assert.throws(() => t.read('ClickOptions', { position: null }), (e) => e instanceof TypeError && e.code === undefined);
});

test('JSON values: integer and float numbers, sorted keys, and the values JSON cannot hold', () => {
  const cyclic = { a: 1 };
  cyclic.self = cyclic;
  let deep = [];
  for (let i = 0; i < 2000; i++) deep = [deep];
  const shared = { s: 1 };
  check([
    ['json', { b: 1, a: [1, -0, 2.5, 'x', null, true, 4294967296] }, { a: [1, 0, 2.5, 'x', null, true, 4294967296], b: 1 }],
    ['json', { a: undefined, b: { c: undefined } }, { b: {} }],
    ['json', [shared, shared], [{ s: 1 }, { s: 1 }]],
    ['json', NaN, err('NaN cannot be represented as a JSON number', 'InvalidArg')],
    ['json', [Infinity], err('Infinity cannot be represented as a JSON number', 'InvalidArg')],
    ['json', [undefined], err('Undefined cannot be represented as a JSON value', 'InvalidArg')],
    ['json', { f() {} }, err('Function cannot be represented as a JSON value', 'InvalidArg')],
    ['json', 10n, err('BigInt cannot be represented as a JSON value', 'InvalidArg')],
    ['json', cyclic, err('Cyclic value cannot be represented as JSON', 'InvalidArg')],
    ['json', deep, err('Value nested deeper than 1000 levels cannot be represented as JSON', 'InvalidArg')],
    ['optionalJson', null, null],
    ['FetchOptions', { data: null }, { headers: null, data: null, form: null, params: null, timeout: null, failOnStatusCode: null, maxRedirects: null }],
  ]);
  assert.deepStrictEqual(Object.keys(read('json', { b: 1, a: 2, B: 3 })), ['B', 'a', 'b']);
  assert.deepStrictEqual(read('FetchOptions', { headers: [['a', 'b']] }).headers, [['a', 'b']]);
  check([['FetchOptions', { headers: [['a', 1]] }, err('Failed to convert JavaScript value `1` into string on FetchOptions.headers', 'StringExpected')]]);
});

test('single optional arguments', () => {
  check([
    ['optionalString', undefined, null],
    ['optionalString', null, null],
    ['optionalString', 5, err('Failed to convert JavaScript value `5` into string', 'StringExpected')],
    ['optionalF64', 1.5, 1.5],
    ['optionalI32', 2 ** 32 + 5, 5],
    ['optionalI32', -2.7, -2],
    ['optionalU32', -1, 4294967295],
    ['optionalU32', Infinity, 0],
    ['optionalF64', '1', err('Failed to convert napi value String into number', 'NumberExpected')],
  ]);
});

test('argument readers: the accepted shapes and their exact refusals', () => {
  class Loc { get selector() { return 'xpath=//a'; } }
  check([
    ['stringOrRegex', 'text', 'text'],
    ['stringOrRegex', /x/gi, { source: 'x', flags: 'gi' }],
    ['stringOrRegex', null, err('Value is none of these types `String`, `JsRegExpLike`, ', 'InvalidArg')],
    ['stringOrRegex', 5, err('Value is none of these types `String`, `JsRegExpLike`, ', 'InvalidArg')],
    ['urlMatcher', '**/x', { glob: '**/x' }],
    ['urlMatcher', /a/, { regex: { source: 'a', flags: '' } }],
    ['urlMatcher', () => true, { function: true }],
    ['urlMatcher', {}, err('Value is none of these types `String`, `JsRegExpLike`, `Function`, ', 'InvalidArg')],
    ['initScript', 'window.a = 1', { script: 'window.a = 1' }],
    ['initScript', { path: 'p.js', content: 'c()' }, { content: 'c()' }],
    ['initScript', { path: 'p.js' }, { path: 'p.js' }],
    ['initScript', {}, err('Either path or content property must be present', 'GenericFailure')],
    ['initScript', { content: 5 }, err('Failed to convert JavaScript value `5` into string', 'StringExpected')],
    ['initScript', 5, err('addInitScript expects Function | string | { path?, content? }, got Number', 'GenericFailure')],
    ['initScript', null, err('addInitScript expects Function | string | { path?, content? }, got Null', 'GenericFailure')],
    ['pageFunction', '1 + 1', { text: '1 + 1', isFunction: false }],
    ['pageFunction', 5, { text: '5', isFunction: false }],
    ['selectOptions', 'a', [{ value: 'a', label: null, index: null }]],
    ['selectOptions', [], []],
    ['selectOptions', ['a', { label: 'L', index: 1.7 }], [{ value: 'a', label: null, index: null }, { value: null, label: 'L', index: 1 }]],
    ['selectOptions', { index: 2 }, [{ value: null, label: null, index: 2 }]],
    ['selectOptions', [5], err('selectOption array element must be string or object, got Number', 'GenericFailure')],
    ['selectOptions', true, err('selectOption expects string | string[] | object | object[], got Boolean', 'GenericFailure')],
    ['selectOptions', [{ value: 5 }], err('Failed to convert JavaScript value `5` into string on SelectOptionValue.value', 'StringExpected')],
    ['screenshotMask', {}, null],
    ['screenshotMask', { mask: [{ selector: 'a' }, new Loc()] }, ['a', 'xpath=//a']],
    ['screenshotMask', { mask: [{ selector: 'a' }, {}] }, err('Missing field `selector`', 'InvalidArg')],
    ['screenshotMask', { mask: 'a' }, err('Failed to get Array length', 'ArrayExpected')],
  ]);
  const arrow = (x) => x * 2;
  assert.deepStrictEqual(read('pageFunction', arrow), { text: '(x) => x * 2', isFunction: true });
  assert.deepStrictEqual(read('initScript', arrow), { function: '(x) => x * 2' });
  assert.throws(() => t.read('pageFunction', Symbol('s')), TypeError);
});

test('input files: paths, payloads copied from Buffers, and the refusals', () => {
  const m = 'setInputFiles';
  check([
    ['inputFiles', 'a.txt', { paths: ['a.txt'] }, m],
    ['inputFiles', [], { paths: [] }, m],
    ['inputFiles', ['a', 'b'], { paths: ['a', 'b'] }, m],
    ['inputFiles', { name: 'n.txt', mimeType: 'text/plain', buffer: Buffer.from('hi') },
      { payloads: [{ name: 'n.txt', mimeType: 'text/plain', buffer: [104, 105] }] }, m],
    ['inputFiles', ['a', {}], err('Failed to convert JavaScript value `Object {}` into string', 'StringExpected'), m],
    ['inputFiles', [{ name: 'n', mimeType: 'm' }], err('Missing field `buffer`', 'InvalidArg'), m],
    ['inputFiles', [5], err('Missing field `name`', 'InvalidArg'), m],
    ['inputFiles', { name: 'n', mimeType: 'm', buffer: 'text' }, err('Failed to create reference from Buffer on FilePayload.buffer', 'InvalidArg'), m],
    ['inputFiles', { name: 'n', mimeType: 'm', buffer: {} }, err('Failed to get Buffer pointer and length on FilePayload.buffer', 'InvalidArg'), m],
    ['inputFiles', 5, err('setInputFiles expects string | string[] | FilePayload | FilePayload[], got Number', 'GenericFailure'), m],
    ['inputFiles', undefined, err('drop payload files expects string | string[] | FilePayload | FilePayload[], got Undefined', 'GenericFailure'), 'drop payload files'],
  ]);
});

test('URL matchers to core: globs, patterns, predicates and the compile refusals', () => {
  const urls = ['http://h/a.js', 'http://h/x/a.js', 'http://h/A.JS?'];
  check([
    ['coreUrlMatcher', '', { description: '', matches: [true, true, true] }, urls],
    ['coreUrlMatcher', 'http://h/*.js', { description: 'http://h/*.js', matches: [true, false, false] }, urls],
    ['coreUrlMatcher', '**/a.js', { description: '**/a.js', matches: [true, true, false] }, urls],
    ['coreUrlMatcher', /a\.js$/gu, { description: 'a\\.js$', matches: [true, true, false] }, urls],
    ['coreUrlMatcher', /a\.js/i, { description: '(?i)a\\.js', matches: [true, true, true] }, urls],
    ['coreUrlMatcher', { source: 'x/' }, { description: 'x/', matches: [false, true, false] }, urls],
    ['coreUrlMatcher', () => false, { description: '<predicate>', matches: [true, true, true] }, urls],
    ['coreUrlMatcher', /a/y, err('invalid argument "url": unsupported JS regex flag \'y\' (supported: i, m, s, g, u)', 'GenericFailure'), urls],
    ['coreUrlMatcher', '{a', err('invalid argument "url": glob {a (compiled as ^(a$) is not a valid regex: missing ): ^(a$', 'GenericFailure'), urls],
  ]);
  assert.throws(() => t.read('coreUrlMatcher', { source: '(' }, urls), { message: /^invalid argument "url": regex "\(" failed to compile: / });
});

test('action options to core: buttons, modifiers and whole milliseconds', () => {
  const unknownButton = (b) => err(`Unknown mouse button: ${b}`, 'GenericFailure');
  check([
    ['clickToCore', undefined, null],
    ['clickToCore', { button: 'Left' }, unknownButton('Left')],
    ['clickToCore', { button: 'RIGHT' }, unknownButton('RIGHT')],
    ['clickToCore', { button: 'Left', modifiers: ['Ctrl'] }, unknownButton('Left')],
    ['clickToCore', { modifiers: ['Shift', 'Ctrl'] }, err('Unknown modifier: Ctrl', 'GenericFailure')],
    ['dblClickToCore', { button: 'x' }, unknownButton('x')],
    ['hoverToCore', { modifiers: ['alt'] }, err('Unknown modifier: alt', 'GenericFailure')],
  ]);
  assert.deepStrictEqual(read('clickToCore', {}), {
    delay: null, position: null, timeout: null, modifiers: [], clickCount: null, steps: null,
    force: null, noWaitAfter: null, trial: null, button: null,
  });
  const c = read('clickToCore', { button: 'middle', modifiers: ['ControlOrMeta', 'Shift', 'Shift'], clickCount: 0, steps: 0, force: true });
  assert.deepStrictEqual([c.button, c.modifiers, c.clickCount, c.steps, c.force], ['Middle', ['ControlOrMeta', 'Shift', 'Shift'], 0, 0, true]);
  assert.strictEqual(read('dblClickToCore', { button: 'right' }).button, 'Right');
  assert.strictEqual('clickCount' in read('dblClickToCore', {}), false);
  const millis = [[-5, '0'], [-1, '0'], [NaN, '0'], [0, '0'], [1500.9, '1500'], [Infinity, MAX_U64], [1e30, MAX_U64], [2 ** 53, String(2 ** 53)]];
  for (const [ms, whole] of millis) {
    assert.strictEqual(read('clickToCore', { timeout: ms }).timeout, whole, `timeout ${ms}`);
    assert.strictEqual(read('clickToCore', { delay: ms }).delay, whole, `delay ${ms}`);
    assert.strictEqual(read('hoverToCore', { timeout: ms }).timeout, whole, `hover timeout ${ms}`);
  }
  assert.deepStrictEqual(read('tapToCore', { trial: true, position: { x: 1, y: 2 }, modifiers: ['Meta'] }), {
    position: { x: 1, y: 2 }, timeout: null, modifiers: ['Meta'], force: null, noWaitAfter: null, trial: true,
  });
});
