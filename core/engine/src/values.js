// The tagged value format in which values cross between the page and the
// library, and the utility script that evaluates library calls with it.
//
// Writing: primitives travel raw where JSON can hold them; everything else is a
// one-key tagged object. Arrays and objects get ids from 1 in the order they
// are first met; meeting one again writes {ref: id}.

import { map as arrayMap } from './builtins.js';

import {
  apply, assertOwnBuiltins, each, hasOwn, join, jsonText, objectToString, promiseResolve, promiseThen, push, slice,
} from './builtins.js';

const TYPED_ARRAY_KINDS = [
  ['i8', 'Int8Array'],
  ['ui8', 'Uint8Array'],
  ['ui8c', 'Uint8ClampedArray'],
  ['i16', 'Int16Array'],
  ['ui16', 'Uint16Array'],
  ['i32', 'Int32Array'],
  ['ui32', 'Uint32Array'],
  ['f32', 'Float32Array'],
  ['f64', 'Float64Array'],
  ['bi64', 'BigInt64Array'],
  ['bui64', 'BigUint64Array'],
];
const KIND_BY_CTOR = new Map(arrayMap(TYPED_ARRAY_KINDS, ([k, c]) => [c, k]));
const CTOR_BY_KIND = new Map(arrayMap(TYPED_ARRAY_KINDS, ([k, c]) => [k, c]));

const SPECIALS = {
  null: null,
  undefined: undefined,
  NaN: NaN,
  Infinity: Infinity,
  '-Infinity': -Infinity,
  '-0': -0,
};

const toStringTag = (v) => objectToString(v);
const fromCharCode = String.fromCharCode;

export function bytesToBase64(bytes) {
  let binary = '';
  const CHUNK = 0x8000;
  for (let i = 0; i < bytes.length; i += CHUNK)
    binary += apply(fromCharCode, null, bytes.subarray(i, i + CHUNK));
  return btoa(binary);
}

export function base64ToBytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function isError(v) {
  if (v instanceof Error) return true;
  // Errors of other frames fail instanceof but keep their brand.
  return toStringTag(v) === '[object Error]';
}

// Windows, documents and nodes of this or another frame.
function domReference(v) {
  try {
    if (v === window || (v.window === v && v.self === v)) return 'ref: <Window>';
  } catch (e) {
    // A cross-origin window can refuse property reads.
    return 'ref: <Window>';
  }
  if (typeof v.nodeType === 'number' && typeof v.nodeName === 'string') {
    if (v.nodeType === 9) return 'ref: <Document>';
    return 'ref: <Node>';
  }
  return null;
}

function errorStack(name, message, stack) {
  const head = `${name}: ${message}`;
  if (typeof stack === 'string' && stack.startsWith(head)) return stack;
  return `${head}\n${stack === undefined ? '' : String(stack)}`;
}

// The deepest nesting of arrays and objects a value written here may have
// (the library's limit for JSON), and the text of the error a deeper one throws.
export const MAX_VALUE_DEPTH = 1000;
const TOO_DEEP = `Value nested deeper than ${MAX_VALUE_DEPTH} levels cannot be represented as JSON`;

// Thrown by serializeValue for a value nested deeper than MAX_VALUE_DEPTH. Its
// stack is its message alone: the text is what the caller is told.
function tooDeepError() {
  const error = new Error(TOO_DEEP);
  error.stack = `Error: ${TOO_DEEP}`;
  tooDeepErrors.add(error);
  return error;
}
const tooDeepErrors = new WeakSet();

// Returns the tagged form of `value`, or undefined for a function. A value
// nested deeper than MAX_VALUE_DEPTH throws.
export function serializeValue(value) {
  const seen = new Map();
  let lastId = 0;
  let depth = 0;

  const write = (v) => {
    switch (typeof v) {
      case 'undefined':
      case 'symbol':
        return { v: 'undefined' };
      case 'boolean':
      case 'string':
        return v;
      case 'number':
        if (Number.isNaN(v)) return { v: 'NaN' };
        if (v === Infinity) return { v: 'Infinity' };
        if (v === -Infinity) return { v: '-Infinity' };
        if (Object.is(v, -0)) return { v: '-0' };
        return v;
      case 'bigint':
        return { bi: v.toString() };
      case 'function':
        return undefined;
    }
    if (v === null) return { v: 'null' };

    const ref = domReference(v);
    if (ref) return ref;
    if (isError(v)) {
      const name = String(v.name);
      const message = String(v.message);
      return { e: { m: message, n: name, s: errorStack(name, message, v.stack) } };
    }
    const tag = toStringTag(v);
    if (tag === '[object Date]') {
      // An invalid date has no JSON text; its string form reads back as an invalid date.
      const json = v.toJSON();
      return { d: json === null ? String(v) : json };
    }
    if (tag === '[object URL]') return { u: v.toJSON() };
    if (tag === '[object RegExp]') return { r: { p: v.source, f: v.flags } };
    if (tag === '[object ArrayBuffer]') return { ab: { b: bytesToBase64(new Uint8Array(v)) } };
    if (ArrayBuffer.isView(v)) {
      const kind = KIND_BY_CTOR.get(tag.slice(8, -1));
      if (kind) {
        const bytes = new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
        return { ta: { b: bytesToBase64(bytes), k: kind } };
      }
    }

    if (seen.has(v)) return { ref: seen.get(v) };
    if (depth >= MAX_VALUE_DEPTH) throw tooDeepError();
    const id = ++lastId;
    seen.set(v, id);

    depth++;
    const written = Array.isArray(v) ? writeArray(v, id) : writeObject(v, id);
    depth--;
    return written;
  };

  const writeArray = (v, id) => {
    const items = [];
    for (let i = 0; i < v.length; i++) {
      const item = write(v[i]);
      push(items, item === undefined ? null : item);
    }
    return { a: items, id };
  };

  const writeObject = (v, id) => {
    const entries = [];
    for (const k of each(Object.keys(v))) {
      let item;
      try {
        item = v[k];
      } catch (e) {
        continue;
      }
      if (k === 'toJSON' && typeof item === 'function') {
        push(entries, { k, v: { o: [], id: 0 } });
        continue;
      }
      const written = write(item);
      push(entries, written === undefined ? { k } : { k, v: written });
    }
    if (entries.length === 0 && typeof v.toJSON === 'function') {
      // Written as what toJSON returns, which takes this object's id and level.
      seen.delete(v);
      lastId = id - 1;
      depth--;
      const replaced = write(v.toJSON());
      depth++;
      return replaced;
    }
    return { o: entries, id };
  };

  return write(value);
}

// Turns the tagged form back into page values; `handles[i]` stands for {h: i}.
export function parseValue(value, handles) {
  const refs = new Map();

  const read = (v) => {
    if (v === null || typeof v !== 'object') return v;
    if (hasOwn(v, 'ref')) return refs.get(v.ref);
    if (hasOwn(v, 'v')) {
      let name = v.v;
      if (name !== null && typeof name === 'object') name = Object.keys(name)[0];
      return hasOwn(SPECIALS, name) ? SPECIALS[name] : undefined;
    }
    if (hasOwn(v, 'd')) return new Date(v.d);
    if (hasOwn(v, 'u')) return new URL(v.u);
    if (hasOwn(v, 'bi')) return BigInt(v.bi);
    if (hasOwn(v, 'e')) {
      const error = new Error(v.e.m);
      error.name = v.e.n;
      error.stack = v.e.s;
      return error;
    }
    if (hasOwn(v, 'r')) return new RegExp(v.r.p, v.r.f);
    if (hasOwn(v, 'a')) {
      const array = [];
      refs.set(v.id, array);
      for (const item of each(v.a)) push(array, read(item));
      return array;
    }
    if (hasOwn(v, 'o')) {
      const object = {};
      refs.set(v.id, object);
      for (const entry of each(v.o)) {
        if (entry.k === '__proto__') continue;
        object[entry.k] = read(entry.v);
      }
      return object;
    }
    if (hasOwn(v, 'h')) return handles[v.h];
    if (hasOwn(v, 'ta')) {
      const kind = typeof v.ta.k === 'string' ? v.ta.k : Object.keys(v.ta.k)[0];
      const Ctor = globalThis[CTOR_BY_KIND.get(kind)];
      if (!Ctor) throw new Error(`unknown typed array kind "${kind}"`);
      return new Ctor(base64ToBytes(v.ta.b).buffer);
    }
    if (hasOwn(v, 'ab')) return base64ToBytes(v.ab.b).buffer;
    throw new Error(`no recognised tag in serialized value (keys: ${join(Object.keys(v), ', ')})`);
  };

  return read(value);
}

function isThenable(v) {
  return v !== null && (typeof v === 'object' || typeof v === 'function') && typeof v.then === 'function';
}

// A value nested too deeply fails the evaluation; other failures give undefined.
function serializeOrUndefined(v) {
  try {
    return serializeValue(v);
  } catch (e) {
    if (tooDeepErrors.has(e)) throw e;
    return undefined;
  }
}

// The object behind window.__zq.__us: evaluate(isFn, retVal, expr, count,
// ...values, ...handles). The first `count` rest arguments are tagged values,
// the others page objects that {h: i} refers to.
export class UtilityScript {
  evaluate(isFn, retVal, expr, count, ...rest) {
    const handles = slice(rest, count);
    const args = [];
    for (let i = 0; i < count; i++) push(args, parseValue(rest[i], handles));

    // Indirect eval: the expression sees the page's global scope only.
    let result = (0, eval)(expr);
    if (isFn === true || ((isFn === null || isFn === undefined) && typeof result === 'function')) {
      if (typeof result !== 'function') throw new TypeError(`expression is not a function: ${expr}`);
      result = apply(result, undefined, args);
    }
    if (!retVal) return result;
    if (isThenable(result)) return promiseThen(promiseResolve(Promise, result), serializeOrUndefined);
    return serializeOrUndefined(result);
  }
}

export function newUtilityScript() {
  return new UtilityScript();
}

// JSON text of a reply's tagged form; null for none.
function replyText(tagged) {
  const text = jsonText(tagged);
  return text === undefined ? null : text;
}

// The library's utility call: `serializedArgs` is the JSON text of the `count`
// tagged arguments, `handles` the page objects they refer to. The utility
// script is made once per document and kept at `holder.__us`. With `retVal`
// the reply is the JSON text of the result's tagged form (null for none), a
// promise of it when the result is a promise; without it, the result itself.
export function utilityCall(holder, isFn, retVal, expr, count, serializedArgs, handles) {
  assertOwnBuiltins();
  const parsed = count > 0 ? JSON.parse(serializedArgs) : [];
  const us = holder.__us || (holder.__us = newUtilityScript());
  const args = [isFn, retVal, expr, count];
  for (let i = 0; i < parsed.length; i++) push(args, parsed[i]);
  for (let i = 0; i < handles.length; i++) push(args, handles[i]);
  const result = apply(us.evaluate, us, args);
  // A promise is answered by a promise of its reply; anything else at once.
  if (isThenable(result)) return promiseThen(promiseResolve(Promise, result), (r) => (retVal ? replyText(r) : r));
  return retVal ? replyText(result) : result;
}
