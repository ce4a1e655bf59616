// The locator highlight: boxes drawn over the matches of selectors, in an
// overlay that ignores the pointer, kept in place on every animation frame
// until hideHighlight removes it.

import { engineElements } from './dom.js';
import { querySelectorParts } from './selector/query.js';

const DEFAULT_STYLE = 'background-color: rgba(111, 168, 220, 0.5); outline: 1px solid rgb(111, 168, 220);';

let state = null;

function overlay() {
  if (state && state.host.isConnected) return state;
  if (state) cancelAnimationFrame(state.frame);
  // The boxes live in a closed shadow root, out of reach of the selectors.
  const host = document.createElement('x-zq-highlight');
  engineElements.add(host);
  host.setAttribute('aria-hidden', 'true');
  host.style.cssText = 'position: fixed; inset: 0; pointer-events: none; z-index: 2147483647;';
  const root = host.attachShadow({ mode: 'closed' });
  (document.body || document.documentElement).appendChild(host);
  state = { host, root, entries: [], frame: 0 };
  const refresh = () => {
    if (!state || state.root !== root) return;
    draw();
    state.frame = requestAnimationFrame(refresh);
  };
  state.frame = requestAnimationFrame(refresh);
  return state;
}

function draw() {
  const boxes = [];
  for (const entry of state.entries) {
    let matches = [];
    try {
      matches = querySelectorParts(entry.parts);
    } catch (e) {
      // A selector that no longer evaluates shows nothing.
    }
    for (const el of matches) {
      const r = el.getBoundingClientRect();
      boxes.push({ r, style: entry.style });
    }
  }
  const root = state.root;
  while (root.children.length > boxes.length) root.lastChild.remove();
  while (root.children.length < boxes.length) root.appendChild(document.createElement('div'));
  boxes.forEach(({ r, style }, i) => {
    root.children[i].style.cssText = `position: fixed; left: ${r.left}px; top: ${r.top}px; width: ${r.width}px; height: ${r.height}px; box-sizing: border-box; ${style}`;
  });
}

// Highlights the matches of the parts, with `style` (CSS declarations) or the
// default look.
export function addHighlight(parts, style) {
  const current = overlay();
  current.entries.push({ parts, style: typeof style === 'string' && style ? style : DEFAULT_STYLE });
  draw();
}

// Removes every highlight of this document.
export function hideHighlight() {
  if (!state) return;
  cancelAnimationFrame(state.frame);
  state.host.remove();
  state = null;
}
