'use strict';
const test = require('node:test');
const assert = require('node:assert');
const t = require('./support/test_addon').load();

const wire = (v) => JSON.stringify(v);

test('rehydrate rebuilds the values JSON cannot carry', async () => {
  const cases = [
    [{ v: 'undefined' }, (v) => v === undefined],
    [null, (v) => v === null],
    [{ v: 'NaN' }, (v) => Number.isNaN(v)],
    [{ v: '-0' }, (v) => Object.is(v, -0)],
    [{ v: '-Infinity' }, (v) => v === -Infinity],
    [{ v: 'Infinity' }, (v) => v === Infinity],
    [1.5, (v) => v === 1.5],
    ['text', (v) => v === 'text'],
    [true, (v) => v === true],
    [{ d: '2020-01-02T03:04:05.000Z' }, (v) => v instanceof Date && v.getTime() === Date.UTC(2020, 0, 2, 3, 4, 5)],
    [{ u: 'https://example.com/a?b=1' }, (v) => v instanceof URL && v.href === 'https://example.com/a?b=1'],
    [{ bi: '-12345678901234567890' }, (v) => v === -12345678901234567890n],
    [{ r: { p: 'a+b', f: 'gim' } }, (v) => v instanceof RegExp && v.source === 'a+b' && v.flags === 'gim'],
    [{ e: { m: 'msg', n: 'TypeError', s: 'TypeError: msg\n    at page' } },
      (v) => v.constructor === Error && v.name === 'TypeError' && v.message === 'msg' && v.stack === 'TypeError: msg\n    at page'],
    [{ ta: { b: 'AQID', k: 'ui8c' } },
      (v) => v instanceof Uint8ClampedArray && v.length === 3 && v.buffer.byteLength === 3 && v.join() === '1,2,3'],
    [{ ta: { b: 'AQAAAAIAAAA=', k: 'i32' } }, (v) => v instanceof Int32Array && v.join() === '1,2'],
    [{ ab: { b: '' } }, (v) => v instanceof ArrayBuffer && v.byteLength === 0],
    [{ o: [{ k: 'b', v: 1 }, { k: 'a', v: 2 }, { k: '1', v: 3 }], id: 1 }, (v) => Object.keys(v).join() === '1,b,a'],
  ];
  for (const [value, ok] of cases) {
    const got = await t.rehydrate(wire(value));
    assert.ok(ok(got), `${wire(value)} gave ${String(got)}`);
  }
});

test('rehydrate keeps shared and cyclic shapes, and "__proto__" as an own key', async () => {
  const cyclic = await t.rehydrate(wire({ o: [{ k: 'self', v: { ref: 1 } }], id: 1 }));
  assert.strictEqual(cyclic.self, cyclic);
  const shared = await t.rehydrate(wire({ a: [{ o: [{ k: 'x', v: 1 }], id: 2 }, { ref: 2 }], id: 1 }));
  assert.strictEqual(shared[0], shared[1]);
  assert.deepStrictEqual(shared[0], { x: 1 });
  const proto = await t.rehydrate(wire({
    o: [{ k: '__proto__', v: { o: [{ k: 'polluted', v: true }], id: 2 } }, { k: 'b', v: 1 }], id: 1,
  }));
  assert.strictEqual(Object.getPrototypeOf(proto), Object.prototype);
  assert.deepStrictEqual(Object.keys(proto), ['__proto__', 'b']);
  assert.strictEqual(proto.polluted, undefined);
  assert.deepStrictEqual(Object.getOwnPropertyDescriptor(proto, '__proto__').value, { polluted: true });
  assert.strictEqual({}.polluted, undefined);
});

test('rehydrate rejections: handles, unknown references and throwing constructors', async () => {
  const bare = { message: 'rehydrate: bare Handle in return value — use evaluateHandle()', code: 'InvalidArg' };
  await assert.rejects(t.rehydrate(wire({ h: 0 })), bare);
  await assert.rejects(t.rehydrate(wire({ a: [1, { h: 0 }], id: 1 })), bare);
  await assert.rejects(t.rehydrate(wire({ o: [{ k: 'a', v: { h: 0 } }], id: 1 })), bare);
  await assert.rejects(t.rehydrate(wire({ ref: 9 })), { message: 'wire back-reference to unknown id 9', code: 'InvalidArg' });
  // Three bytes cannot make an Int32Array: the constructor's RangeError is the rejection,
  // and nothing stays pending.
  await assert.rejects(t.rehydrate(wire({ ta: { b: 'AQID', k: 'i32' } })), RangeError);
  await assert.rejects(t.rehydrate(wire({ bi: '1.5' })), SyntaxError);
  assert.strictEqual(await t.rehydrate(wire('after')), 'after');
});

test('evaluate arguments: JSON form with sorted keys, handles given directly, refusals', () => {
  const arg = (v) => JSON.parse(t.evaluateArg(v));
  assert.strictEqual(t.evaluateArg(undefined), null);
  assert.strictEqual(t.evaluateArg(null), null);
  assert.deepStrictEqual(arg({ b: 1, a: -0 }),
    { value: '{"o":[{"k":"a","v":0.0},{"k":"b","v":1.0}],"id":1}', handles: [] });
  assert.deepStrictEqual(arg({ only: undefined }), { value: '{"o":[],"id":1}', handles: [] });
  assert.deepStrictEqual(arg(t.makeHandle('obj-1')), { value: '{"h":0}', handles: ['obj-1'] });
  assert.deepStrictEqual(arg(t.makeHandle(undefined, '"inline"')), { value: '"inline"', handles: [] });
  // A handle nested in an object travels as a plain object of its enumerable properties.
  assert.deepStrictEqual(arg({ h: t.makeHandle('obj-2') }), { value: '{"o":[{"k":"h","v":{"o":[],"id":2}}],"id":1}', handles: [] });
  // An instance of another class is not a handle: its methods make it no JSON value.
  assert.throws(() => t.evaluateArg(t.makeBeta()), { message: 'Function cannot be represented as a JSON value', code: 'InvalidArg' });
  assert.throws(() => t.evaluateArg(NaN), { message: 'NaN cannot be represented as a JSON number', code: 'InvalidArg' });
  assert.throws(() => t.evaluateArg([undefined]), { message: 'Undefined cannot be represented as a JSON value', code: 'InvalidArg' });
  const cyclic = [];
  cyclic.push(cyclic);
  assert.throws(() => t.evaluateArg(cyclic), { message: 'Cyclic value cannot be represented as JSON', code: 'InvalidArg' });
});

test('an optional bounding box becomes a plain object of four numbers, or null', () => {
  assert.strictEqual(t.boundingBox(undefined), null);
  const box = t.boundingBox([1, 2.5, 30, 40]);
  assert.deepStrictEqual(Object.keys(box), ['x', 'y', 'width', 'height']);
  assert.deepStrictEqual(box, { x: 1, y: 2.5, width: 30, height: 40 });
  assert.strictEqual(Object.getPrototypeOf(box), Object.prototype);
});
