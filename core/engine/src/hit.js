// The hit-target interceptor: while a press is under way it watches the
// pointer, mouse and click events of the element's window (and of the enclosing
// windows it can reach). An event that would reach another element than the
// target is stopped in the capture phase and its target remembered, so that a
// retried action never presses the wrong element.

import { push as arrayPush } from './builtins.js';

import { concat, each, push } from './builtins.js';
import { cutText, parentElementOrHost } from './dom.js';

const PRESS_EVENTS = [
  'pointerdown', 'pointerup', 'mousedown', 'mouseup', 'click', 'dblclick', 'auxclick', 'contextmenu',
];
const TOUCH_EVENTS = ['touchstart', 'touchend', 'touchcancel'];
// An interceptor nobody finalizes stops on its own.
const LIFETIME_MS = 10000;

let active = null;

function isWithin(node, target) {
  for (let n = node; n; n = n.nodeType === 1 ? parentElementOrHost(n) : n.parentNode || n.host) {
    if (n === target) return true;
  }
  return false;
}

// A short description of an element, such as <div id="cover" class="x">text</div>.
export function describeElement(el) {
  if (!el || el.nodeType !== 1) return String(el);
  const tag = el.localName;
  const attrs = [];
  for (const name of each(['id', 'class', 'role', 'name', 'type', 'data-testid', 'aria-label', 'title'])) {
    const value = el.getAttribute(name);
    if (value !== null) arrayPush(attrs, ` ${name}="${cutText(value, 50).replace(/"/g, '&quot;')}"`);
  }
  const text = cutText((el.textContent || '').replace(/\s+/g, ' ').trim(), 50);
  return `<${tag}${attrs.join('')}>${text}</${tag}>`;
}

function stop() {
  if (!active) return null;
  const current = active;
  active = null;
  clearTimeout(current.timer);
  for (const entry of each(current.listeners)) {
    const win = entry[0], type = entry[1], listener = entry[2];
    try {
      win.removeEventListener(type, listener, true);
    } catch (e) {
      // The window has gone away.
    }
  }
  return current;
}

// Installs the interceptor for a press of `target` (the point, in top-level
// viewport coordinates, is where the press will land); answers "ok", or
// "error:notconnected".
export function installHitInterceptor(target, point, kind = 'mouse') {
  stop();
  if (!target || !target.isConnected) return 'error:notconnected';
  const win = target.ownerDocument.defaultView;
  const state = { target, listeners: [], intercepted: null, reached: false, timer: 0 };
  const types = kind === 'touch' ? concat(TOUCH_EVENTS, PRESS_EVENTS) : PRESS_EVENTS;

  const onOwnWindow = (event) => {
    if (!event.isTrusted) return;
    const hit = event.composedPath()[0] || event.target;
    if (isWithin(hit, target)) {
      if (!state.intercepted) state.reached = true;
      return;
    }
    block(event, hit);
  };
  const onOuterWindow = (event) => {
    if (!event.isTrusted) return;
    block(event, event.composedPath()[0] || event.target);
  };
  // Once the press has reached the target, what follows (such as the click a
  // label forwards to its control) goes through.
  const block = (event, hit) => {
    if (state.reached) return;
    if (!state.intercepted) state.intercepted = hit;
    event.stopImmediatePropagation();
    event.preventDefault();
  };

  for (const type of each(types)) push(state.listeners, [win, type, onOwnWindow]);
  for (let w = win; w !== w.parent; ) {
    let parent;
    try {
      parent = w.parent;
      void parent.document;
    } catch (e) {
      break;
    }
    for (const type of each(types)) push(state.listeners, [parent, type, onOuterWindow]);
    w = parent;
  }
  for (const entry of each(state.listeners)) entry[0].addEventListener(entry[1], entry[2], true);
  state.timer = setTimeout(stop, LIFETIME_MS);
  active = state;
  return 'ok';
}

// Ends the interceptor: "done" when the press reached the target or nothing
// was watched, else {hitTargetDescription} of the element that got it.
export function finalizeHitInterceptor() {
  const state = stop();
  if (!state || !state.intercepted) return 'done';
  return { hitTargetDescription: describeElement(state.intercepted) };
}
