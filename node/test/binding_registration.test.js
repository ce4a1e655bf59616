'use strict';
const test = require('node:test');
const assert = require('node:assert');
const t = require('./support/test_addon').load();

test('free functions come in the fixed order, then the classes by name', () => {
  assert.deepStrictEqual(Object.keys(t), [
    'setGate', 'liveAlphas', 'makeAlpha', 'makeBeta', 'delay', 'callSoon', 'liveEnvironments', 'read',
    'rehydrate', 'makeHandle', 'evaluateArg', 'boundingBox',
    'Alpha', 'Beta', 'CorePage', 'Handle',
  ]);
});

test('prototype tables are byte-sorted after constructor, with writable, enumerable, configurable members', () => {
  const proto = t.Alpha.prototype;
  assert.deepStrictEqual(Object.getOwnPropertyNames(proto), ['constructor', 'Label', 'failNow', 'later', 'outcome', 'size']);
  for (const name of ['Label', 'failNow', 'later', 'outcome']) {
    const d = Object.getOwnPropertyDescriptor(proto, name);
    assert.strictEqual(typeof d.value, 'function', name);
    assert.deepStrictEqual([d.writable, d.enumerable, d.configurable], [true, true, true], name);
  }
  const size = Object.getOwnPropertyDescriptor(proto, 'size');
  assert.strictEqual(typeof size.get, 'function');
  assert.strictEqual(size.set, undefined);
  assert.deepStrictEqual([size.enumerable, size.configurable], [true, true]);
  // The static method lives on the constructor, not on the prototype.
  assert.strictEqual(typeof t.Alpha.create, 'function');
  assert.strictEqual(t.Alpha.create().Label(), 'created');
});

test('instances have no own properties; a getter without setter ignores assignment and throws in strict mode', () => {
  const a = t.makeAlpha('abc');
  assert.deepStrictEqual(Reflect.ownKeys(a), []);
  assert.ok(a instanceof t.Alpha);
  assert.strictEqual(a.size, 3);
  assert.throws(() => { a.size = 10; }, TypeError);
  assert.strictEqual(a.size, 3);
  // Each call makes a distinct object.
  assert.notStrictEqual(t.makeAlpha('abc'), a);
});

test('no class can be constructed by JavaScript', () => {
  for (const C of [t.Alpha, t.Beta]) {
    assert.throws(() => new C(), (e) => {
      assert.strictEqual(e.message, 'Class contains no `constructor`, can not new it!');
      assert.strictEqual(e.code, undefined);
      return true;
    });
  }
  class Sub extends t.Alpha {}
  assert.throws(() => new Sub(), { message: 'Class contains no `constructor`, can not new it!' });
});

test('a method or getter called on a foreign `this` throws the unwrap text with InvalidArg', () => {
  const beta = t.makeBeta();
  const unwrap = { message: 'Failed to unwrap exclusive reference of `Alpha` type from napi value', code: 'InvalidArg' };
  const calls = [
    () => t.Alpha.prototype.Label.call(beta),
    () => t.Alpha.prototype.Label.call({}),
    () => t.Alpha.prototype.Label.call(5),
    () => t.Alpha.prototype.Label.call(undefined),
    () => Object.getOwnPropertyDescriptor(t.Alpha.prototype, 'size').get.call(beta),
    // Asynchronous methods throw before any promise exists.
    () => t.Alpha.prototype.later.call(beta),
    () => t.Alpha.prototype.later.call(Object.create(t.Alpha.prototype)),
  ];
  for (const call of calls) assert.throws(call, unwrap);
  assert.throws(() => t.Beta.prototype.n.call(t.makeAlpha('x')), {
    message: 'Failed to unwrap exclusive reference of `Beta` type from napi value', code: 'InvalidArg',
  });
  assert.strictEqual(t.Beta.prototype.n.call(beta), 7);
});
