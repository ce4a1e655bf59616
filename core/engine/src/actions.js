// Element states and actionability: what the library's actions ask before
// they act, and the form helpers they call.

import { push as arrayPush, filter as arrayFilter, findIndex as arrayFindIndex, every as arrayEvery } from './builtins.js';

import { apply, each, getBoundingClientRect, getClientRects, includes, map } from './builtins.js';
import { computedStyle, isVisible } from './dom.js';
import { getRole } from './aria/roles.js';
import { getChecked as ariaChecked, isDisabled } from './aria/states.js';
import { normalizeWhiteSpace } from './text.js';

// A <label> stands for its control.
export function retarget(el) {
  if (el && el.localName === 'label' && el.control) return el.control;
  return el;
}

const READONLY_ROLES = new Set([
  'checkbox', 'combobox', 'grid', 'gridcell', 'listbox', 'radiogroup', 'slider', 'spinbutton', 'textbox',
  'searchbox', 'columnheader', 'rowheader', 'treegrid', 'menuitemcheckbox', 'menuitemradio', 'switch',
]);

// Whether the element accepts typing; throws for an element that cannot.
function isEditable(el) {
  if (el.isContentEditable) return !isDisabled(el);
  if (['input', 'textarea', 'select'].includes(el.localName)) {
    return !isDisabled(el) && !el.hasAttribute('readonly') && el.getAttribute('aria-readonly') !== 'true';
  }
  const role = getRole(el);
  if (READONLY_ROLES.has(role)) return !isDisabled(el) && el.getAttribute('aria-readonly') !== 'true';
  throw new Error('Element is not an <input>, <textarea>, <select> or [contenteditable] and does not have a role allowing [aria-readonly]');
}

function checkedValue(el) {
  const state = ariaChecked(el);
  if (state === null) throw new Error('Not a checkbox or radio button');
  return state;
}

// The synchronous state tests, by state word. "stable" is asynchronous and
// handled by its callers.
const STATE_TESTS = {
  visible: (el) => isVisible(el),
  hidden: (el) => !isVisible(el),
  enabled: (el) => !isDisabled(retarget(el)),
  disabled: (el) => isDisabled(retarget(el)),
  editable: (el) => isEditable(retarget(el)),
  checked: (el) => checkedValue(retarget(el)) === true,
  unchecked: (el) => checkedValue(retarget(el)) === false,
  mixed: (el) => checkedValue(retarget(el)) === 'mixed',
};

function testState(el, state) {
  const test = STATE_TESTS[state];
  if (!test) throw new Error(`Unexpected element state "${state}"`);
  return test(el);
}

function rectKey(el) {
  const r = getBoundingClientRect(el);
  return `${r.left},${r.top},${r.width},${r.height}`;
}

// Resolves with the time of the next animation frame, or null when a visible
// document produces no frame within three seconds (a loaded machine can hold
// frames back for more than one). A hidden document gets no frames and is
// sampled by timer instead. A timer never stands in for a frame of a visible
// document: the box could not have moved between two such samples.
function nextFrame(win) {
  if (win.document.visibilityState === 'hidden') {
    return new Promise((resolve) => win.setTimeout(() => resolve(win.performance.now()), 16));
  }
  return new Promise((resolve) => {
    let settled = false;
    const timer = win.setTimeout(() => {
      settled = true;
      resolve(null);
    }, 3000);
    win.requestAnimationFrame((time) => {
      if (settled) return;
      settled = true;
      win.clearTimeout(timer);
      resolve(time);
    });
  });
}

// Stable: the element's box is the same in two consecutive frames whose times
// differ (a busy renderer can run two callbacks for one animation time, and an
// animated box does not move between them). Gives up (not stable) after 10
// frames, when frames stop, or when the element leaves the document.
export async function waitForStable(el) {
  const win = el.ownerDocument.defaultView;
  let lastTime = null;
  let last = null;
  for (let i = 0; i < 10; i++) {
    const time = await nextFrame(win);
    if (time === null) return false;
    if (!el.isConnected) return false;
    const now = rectKey(el);
    if (lastTime !== null && time > lastTime) {
      if (now === last) return true;
    }
    if (lastTime === null || time > lastTime) {
      lastTime = time;
      last = now;
    }
  }
  return false;
}

// "done" when the element is in every state; "error:notconnected" when it left
// its document (where "hidden" alone holds); otherwise "error:not" and the first
// missing state. A list with "stable" gives a promise of the answer.
export function checkElementStates(el, states) {
  const list = Array.isArray(states) ? states : [states];
  if (!el || !el.isConnected) {
    return list.length > 0 && arrayEvery(list, (s) => s === 'hidden') ? 'done' : 'error:notconnected';
  }
  const check = (from) => {
    for (let i = from; i < list.length; i++) {
      if (list[i] === 'stable') {
        return waitForStable(el).then((stable) => {
          if (!el.isConnected) return 'error:notconnected';
          return stable ? check(i + 1) : 'error:notstable';
        });
      }
      if (!testState(el, list[i])) return `error:not${list[i]}`;
    }
    return 'done';
  };
  return check(0);
}

// true or false for checkboxes, radio buttons and checkable ARIA roles ("mixed"
// counts as not checked); "error" for anything else.
export function getChecked(el) {
  const state = ariaChecked(retarget(el));
  if (state === null) return 'error';
  return state === true;
}

// Nothing when every state holds, else the missing state's name.
export async function awaitStates(el, states) {
  if (!el || !el.isConnected) return 'connected';
  for (const state of each(states)) {
    if (state === 'stable') {
      if (!(await waitForStable(el))) return el.isConnected ? 'stable' : 'connected';
    } else if (!testState(el, state)) {
      return state;
    }
  }
  return undefined;
}

export function isActionable(el) {
  if (!el || !el.isConnected) return { actionable: false, reason: 'notconnected' };
  if (!isVisible(el)) return { actionable: false, reason: 'notvisible' };
  if (isDisabled(retarget(el))) return { actionable: false, reason: 'disabled' };
  return { actionable: true };
}

function valueSetter(el) {
  for (let proto = Object.getPrototypeOf(el); proto; proto = Object.getPrototypeOf(proto)) {
    const desc = Object.getOwnPropertyDescriptor(proto, 'value');
    if (desc && desc.set) return desc.set;
  }
  return null;
}

function dispatchInputAndChange(el) {
  el.dispatchEvent(new Event('input', { bubbles: true, composed: true }));
  el.dispatchEvent(new Event('change', { bubbles: true }));
}

// Empties an input, text area or editable element and fires its events.
export function clearAndDispatch(input) {
  const el = retarget(input);
  el.focus();
  if (el.isContentEditable && !('value' in el)) {
    el.textContent = '';
    el.dispatchEvent(new InputEvent('input', { bubbles: true, composed: true, inputType: 'deleteContent' }));
    return;
  }
  const setter = valueSetter(el);
  if (setter) apply(setter, el, ['']);
  else el.value = '';
  dispatchInputAndChange(el);
}

// Sets the value of an input, text area or editable element as typing would
// leave it: focus, the value through the element's own setter (emptied
// first), then "input" and "change" ("input" alone for an editable element).
export function fillValue(el, value) {
  el.focus();
  if (el.isContentEditable) {
    el.textContent = '';
    el.textContent = value;
    el.dispatchEvent(new InputEvent('input', { bubbles: true }));
    return;
  }
  const setter = valueSetter(el);
  if (setter) {
    apply(setter, el, ['']);
    apply(setter, el, [value]);
  } else {
    el.value = '';
    el.value = value;
  }
  el.dispatchEvent(new Event('input', { bubbles: true }));
  el.dispatchEvent(new Event('change', { bubbles: true }));
}

function optionDisabled(option) {
  if (option.disabled) return true;
  const group = option.parentElement;
  return !!(group && group.localName === 'optgroup' && group.disabled);
}

function optionMatches(option, descriptor) {
  if (descriptor.value !== undefined && option.value !== descriptor.value) return false;
  if (descriptor.label !== undefined && option.label !== descriptor.label
      && normalizeWhiteSpace(option.label) !== normalizeWhiteSpace(descriptor.label)) return false;
  if (descriptor.index !== undefined && option.index !== descriptor.index) return false;
  return true;
}

// Selects the options that the descriptors ({value, label, index}, each field
// optional) match and returns their values; a single <select> takes the first
// option that any descriptor matches. Error texts: "error:notconnected",
// "error:optionsnotfound", "error:optionnotenabled".
export function selectOptions(element, ...descriptors) {
  const select = retarget(element);
  if (!select || !select.isConnected) return 'error:notconnected';
  if (select.localName !== 'select') throw new Error('Element is not a <select> element');
  const options = [...select.options];
  let remaining = arrayFilter(descriptors, (d) => d !== null && d !== undefined);
  const chosen = [];
  for (const option of each(options)) {
    const index = arrayFindIndex(remaining, (d) => optionMatches(option, d));
    if (index === -1) continue;
    if (optionDisabled(option)) return 'error:optionnotenabled';
    arrayPush(chosen, option);
    if (select.multiple) {
      remaining.splice(index, 1);
    } else {
      remaining = [];
      break;
    }
  }
  if (remaining.length) return 'error:optionsnotfound';
  select.value = undefined;
  for (const option of each(options)) option.selected = includes(chosen, option);
  dispatchInputAndChange(select);
  return map(chosen, (o) => o.value);
}

// ---- click preparation ------------------------------------------------------

// Offset of a frame's viewport inside its parent's viewport: the frame
// element's box plus its border and padding.
function frameContentOffset(frameElement) {
  const rect = getBoundingClientRect(frameElement);
  const style = computedStyle(frameElement);
  const px = (v) => parseFloat(v) || 0;
  return {
    x: rect.left + frameElement.clientLeft + px(style && style.paddingLeft),
    y: rect.top + frameElement.clientTop + px(style && style.paddingTop),
  };
}

// Moves a point of the element's window into the top-level viewport, through
// every enclosing frame. A frame of another site hides its host element: then
// the point comes back unmoved with `cut` set, and the caller places the frame
// from the page's side.
export function toTopLevel(win, x, y) {
  let tx = x;
  let ty = y;
  for (let w = win; w && w !== w.parent; w = w.parent) {
    let frameElement = null;
    try {
      frameElement = w.frameElement;
    } catch (e) {
      frameElement = null;
    }
    if (!frameElement) return { x, y, cut: true };
    const offset = frameContentOffset(frameElement);
    tx += offset.x;
    ty += offset.y;
  }
  return { x: tx, y: ty };
}

export function fromTopLevel(win, x, y) {
  const origin = toTopLevel(win, 0, 0);
  return { x: x - origin.x, y: y - origin.y };
}

function scrollIntoView(el, alignment) {
  if (alignment && typeof alignment === 'object') {
    el.scrollIntoView({ block: alignment.block || 'center', inline: alignment.inline || 'center', behavior: 'instant' });
  } else if (typeof el.scrollIntoViewIfNeeded === 'function') {
    el.scrollIntoViewIfNeeded(true);
  } else {
    const r = getBoundingClientRect(el);
    const win = el.ownerDocument.defaultView;
    if (r.top < 0 || r.left < 0 || r.bottom > win.innerHeight || r.right > win.innerWidth) {
      el.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
    }
  }
}

// The centre of the visible part of the client rectangle with the largest
// visible area, or null when no more than 0.99 square pixels show.
function visibleCentre(el) {
  const win = el.ownerDocument.defaultView;
  let best = null;
  let bestArea = 0;
  for (const r of getClientRects(el)) {
    const left = Math.max(r.left, 0);
    const top = Math.max(r.top, 0);
    const right = Math.min(r.right, win.innerWidth);
    const bottom = Math.min(r.bottom, win.innerHeight);
    const area = Math.max(0, right - left) * Math.max(0, bottom - top);
    if (area > bestArea) {
      bestArea = area;
      best = { x: (left + right) / 2, y: (top + bottom) / 2 };
    }
  }
  return bestArea > 0.99 ? best : null;
}

// Readiness of an element for a pointer action and the point to press, in
// top-level viewport coordinates: {guard, actionable, reason, point}.
export async function clickPrep(el, position, states, scrollAlignment) {
  const reply = (actionable, reason, point = null, guard = '') => ({ guard, actionable, reason, point });
  if (!el || !el.isConnected) return reply(false, 'connected');
  if (el.localName === 'select') return reply(false, '', null, 'select');
  if (el.localName === 'input' && el.type === 'file') return reply(false, '', null, 'file');

  scrollIntoView(el, scrollAlignment);
  for (const state of each(states || [])) {
    if (state === 'stable') {
      if (!(await waitForStable(el))) return reply(false, el.isConnected ? 'stable' : 'connected');
    } else if (!testState(el, state)) {
      return reply(false, state);
    }
  }
  if (!el.isConnected) return reply(false, 'connected');

  const win = el.ownerDocument.defaultView;
  let local;
  if (position && typeof position === 'object') {
    const r = getBoundingClientRect(el);
    local = { x: r.left + el.clientLeft + Number(position.x), y: r.top + el.clientTop + Number(position.y) };
  } else {
    local = visibleCentre(el);
    if (!local) return reply(false, 'inviewport');
  }
  return reply(true, '', toTopLevel(win, local.x, local.y));
}
