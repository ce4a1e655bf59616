// The built-ins the engine works with, kept when the engine loads: the engine
// is registered before any script of the page runs, so these are the browser's
// own, whatever the page later puts in their place. The engine calls only
// these for its own work and never reads a replaceable global or prototype
// method at call time.
//
// The build injects the exported `JSON`, `Map`, `Set`, `WeakMap`, `WeakSet`,
// `Promise`, `Object` and `Array` for the engine's references to those globals
// (esbuild's `inject`), so `new Map()` or `JSON.stringify(v)` in any engine
// module means the kept one. `Object` and `Array` stand for their static
// functions only.

const g = globalThis;
const FunctionPrototype = g.Function.prototype;
const ObjectCtor = g.Object;
const ArrayCtor = g.Array;
const ReflectObject = g.Reflect;

// `uncurry(fn)(self, ...args)` is `fn` called on `self`, through a call kept
// here rather than the page's Function.prototype.call.
const bind = FunctionPrototype.bind;
const call = FunctionPrototype.call;
const uncurry = ReflectObject.apply(bind, bind, [call]);

export const apply = ReflectObject.apply;
export const construct = ReflectObject.construct;

const SavedJSON = ObjectCtor.freeze({ stringify: g.JSON.stringify, parse: g.JSON.parse });

const SavedObject = ObjectCtor.freeze({
  assign: ObjectCtor.assign,
  create: ObjectCtor.create,
  defineProperty: ObjectCtor.defineProperty,
  entries: ObjectCtor.entries,
  freeze: ObjectCtor.freeze,
  getOwnPropertyDescriptor: ObjectCtor.getOwnPropertyDescriptor,
  getPrototypeOf: ObjectCtor.getPrototypeOf,
  is: ObjectCtor.is,
  keys: ObjectCtor.keys,
});

const SavedArray = ObjectCtor.freeze({ isArray: ArrayCtor.isArray, from: ArrayCtor.from });

export {
  SavedJSON as JSON, SavedObject as Object, SavedArray as Array,
};
export const Map = g.Map;
export const Set = g.Set;
export const WeakMap = g.WeakMap;
export const WeakSet = g.WeakSet;
export const Promise = g.Promise;

export const hasOwn = uncurry(ObjectCtor.prototype.hasOwnProperty);
export const objectToString = uncurry(ObjectCtor.prototype.toString);
export const promiseResolve = uncurry(g.Promise.resolve);
export const promiseThen = uncurry(g.Promise.prototype.then);

// Array methods on any array, the page's replacements notwithstanding.
export const map = uncurry(ArrayCtor.prototype.map);
export const filter = uncurry(ArrayCtor.prototype.filter);
export const slice = uncurry(ArrayCtor.prototype.slice);
export const join = uncurry(ArrayCtor.prototype.join);
export const push = uncurry(ArrayCtor.prototype.push);
export const includes = uncurry(ArrayCtor.prototype.includes);
export const some = uncurry(ArrayCtor.prototype.some);
export const every = uncurry(ArrayCtor.prototype.every);
export const find = uncurry(ArrayCtor.prototype.find);
export const findIndex = uncurry(ArrayCtor.prototype.findIndex);
export const forEach = uncurry(ArrayCtor.prototype.forEach);

// The items of an array, for `for...of` and spreading, without the page's
// Array.prototype[Symbol.iterator].
export function* each(array) {
  for (let i = 0; i < array.length; i++) yield array[i];
}

// DOM methods.
const docQuerySelectorAll = uncurry(g.Document.prototype.querySelectorAll);
const elementQuerySelectorAll = uncurry(g.Element.prototype.querySelectorAll);
const fragmentQuerySelectorAll = uncurry(g.DocumentFragment.prototype.querySelectorAll);

// `root.querySelectorAll(selector)` for a document, an element or a shadow root.
export function querySelectorAll(root, selector) {
  switch (root.nodeType) {
    case 9: return docQuerySelectorAll(root, selector);
    case 11: return fragmentQuerySelectorAll(root, selector);
    default: return elementQuerySelectorAll(root, selector);
  }
}

export const getBoundingClientRect = uncurry(g.Element.prototype.getBoundingClientRect);
export const getClientRects = uncurry(g.Element.prototype.getClientRects);
export const rangeBoundingClientRect = uncurry(g.Range.prototype.getBoundingClientRect);

// A JSON writer for the engine's own plain data (strings, numbers, booleans,
// null, arrays and plain objects): unlike JSON.stringify it calls no toJSON a
// page may have put on Array.prototype or Object.prototype. Undefined members
// are left out and undefined items written null, as JSON.stringify does.
export function jsonText(value) {
  if (value === undefined || typeof value === 'function' || typeof value === 'symbol') return undefined;
  if (value === null || typeof value !== 'object') return SavedJSON.stringify(value);
  if (SavedArray.isArray(value)) {
    let out = '[';
    for (let i = 0; i < value.length; i++) {
      const item = jsonText(value[i]);
      out += (i ? ',' : '') + (item === undefined ? 'null' : item);
    }
    return `${out}]`;
  }
  const names = SavedObject.keys(value);
  let out = '{';
  let first = true;
  for (let i = 0; i < names.length; i++) {
    const item = jsonText(value[names[i]]);
    if (item === undefined) continue;
    out += `${first ? '' : ','}${SavedJSON.stringify(names[i])}:${item}`;
    first = false;
  }
  return `${out}}`;
}

export const concat = uncurry(ArrayCtor.prototype.concat);
const setAdd = uncurry(g.Set.prototype.add);

// A Set of the items of an array.
export function setOf(array) {
  const set = new Set();
  for (let i = 0; i < array.length; i++) setAdd(set, array[i]);
  return set;
}

// The kept built-ins, by name, that were not the browser's own when the engine
// loaded: the page ran before the engine (a document the engine reached late)
// and replaced them. Empty in a document the engine started in.
const fnToString = uncurry(FunctionPrototype.toString);
const NATIVE_SOURCE = /\{\s*\[native code\]\s*\}\s*$/;
function isNative(fn) {
  try {
    return typeof fn === 'function' && NATIVE_SOURCE.test(fnToString(fn));
  } catch (e) {
    return false;
  }
}
const KEPT = [
  ['JSON.stringify', SavedJSON.stringify], ['JSON.parse', SavedJSON.parse],
  ['Object.keys', SavedObject.keys], ['Object.entries', SavedObject.entries],
  ['Object.defineProperty', SavedObject.defineProperty], ['Object.getPrototypeOf', SavedObject.getPrototypeOf],
  ['Object.prototype.hasOwnProperty', ObjectCtor.prototype.hasOwnProperty],
  ['Object.prototype.toString', ObjectCtor.prototype.toString],
  ['Array.isArray', SavedArray.isArray], ['Array.prototype.map', ArrayCtor.prototype.map],
  ['Array.prototype.push', ArrayCtor.prototype.push], ['Array.prototype.slice', ArrayCtor.prototype.slice],
  ['Array.prototype.filter', ArrayCtor.prototype.filter], ['Array.prototype.some', ArrayCtor.prototype.some],
  ['Array.prototype.forEach', ArrayCtor.prototype.forEach], ['Function.prototype.apply', FunctionPrototype.apply],
  ['Map', Map], ['Set', Set], ['Promise', Promise], ['Promise.prototype.then', g.Promise.prototype.then],
  ['Reflect.apply', apply], ['Function.prototype.call', call], ['Function.prototype.bind', bind],
  ['Document.prototype.querySelectorAll', g.Document.prototype.querySelectorAll],
  ['Element.prototype.querySelectorAll', g.Element.prototype.querySelectorAll],
  ['Element.prototype.getBoundingClientRect', g.Element.prototype.getBoundingClientRect],
];
export const replacedBuiltins = [];
for (let i = 0; i < KEPT.length; i++) if (!isNative(KEPT[i][1])) push(replacedBuiltins, KEPT[i][0]);

// Throws where the engine started after the page replaced built-ins it keeps:
// its answers could be wrong, so it names them instead of answering.
export function assertOwnBuiltins() {
  if (replacedBuiltins.length === 0) return;
  throw new Error(`the page replaced ${join(replacedBuiltins, ', ')} before the library's page script started`);
}
