// Highlighting: boxes over elements, each in a colour and with an optional
// tooltip, drawn in an overlay that ignores the pointer and that no selector
// matches. A document has one shared highlighter, used by addHighlight (by
// selector parts, as locators highlight), by the selector-text highlights of
// the picker and recorder support, and removed by hideHighlight; the picker
// and the recorder make highlighters of their own for the element under the
// pointer.

import { push as arrayPush, filter as arrayFilter, forEach as arrayForEach } from './builtins.js';

import { each, getBoundingClientRect, push } from './builtins.js';
import { engineElements } from './dom.js';
import { asLocator } from './selector/locator_text.js';
import { parseSelector } from './selector/parser.js';
import { querySelectorParts } from './selector/query.js';

export const SINGLE_MATCH_COLOR = '#6fa8dc7f';
export const MULTIPLE_MATCH_COLOR = '#f6b26b7f';
const DEFAULT_STYLE = 'background-color: rgba(111, 168, 220, 0.5); outline: 1px solid rgb(111, 168, 220);';

const OVERLAY_CSS = `
  .box { position: fixed; box-sizing: border-box; pointer-events: none; }
  .tooltip { position: fixed; max-width: 600px; padding: 3px 6px; border-radius: 3px; pointer-events: none;
    background: #fff; color: #222; box-shadow: 0 1px 4px rgba(0, 0, 0, 0.35);
    font: 12px/16px monospace; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }`;

export class Highlighter {
  constructor(doc = document) {
    this.doc = doc;
    this.host = null;
    this.root = null;
    this.entries = [];
    this.installed = false;
    this.rootWatch = null;
  }

  // Adds the overlay to the document; a document without a root element yet
  // (a script that runs before the page's markup) gets it once the root exists.
  install() {
    this.installed = true;
    this.attach();
  }

  uninstall() {
    this.installed = false;
    if (this.rootWatch) this.rootWatch.disconnect();
    this.rootWatch = null;
    if (this.host) this.host.remove();
  }

  clearHighlight() {
    this.updateHighlight([]);
  }

  // `entries`: [{element, color, tooltipText, style}]; `style` (CSS
  // declarations) replaces the coloured fill.
  updateHighlight(entries) {
    this.entries = Array.isArray(entries) ? arrayFilter(entries, (e) => e && e.element) : [];
    this.draw();
  }

  attach() {
    if (!this.installed) return false;
    const parent = this.doc.documentElement;
    if (!parent) {
      if (!this.rootWatch) {
        this.rootWatch = new MutationObserver(() => {
          if (!this.doc.documentElement) return;
          this.rootWatch.disconnect();
          this.rootWatch = null;
          if (this.attach()) this.draw();
        });
        this.rootWatch.observe(this.doc, { childList: true });
      }
      return false;
    }
    if (!this.host) {
      const host = this.doc.createElement('x-zq-highlight');
      engineElements.add(host);
      host.setAttribute('aria-hidden', 'true');
      host.style.cssText = 'position: fixed; inset: 0; pointer-events: none; z-index: 2147483647;';
      this.root = host.attachShadow({ mode: 'closed' });
      const style = this.doc.createElement('style');
      style.textContent = OVERLAY_CSS;
      this.root.appendChild(style);
      this.host = host;
    }
    if (this.host.parentNode !== parent) parent.appendChild(this.host);
    return true;
  }

  draw() {
    if (!this.installed || !this.host) return;
    // The page may have replaced its root element since.
    if (!this.host.isConnected && !this.attach()) return;
    for (const old of [...this.root.querySelectorAll('.box, .tooltip')]) old.remove();
    const viewportHeight = this.doc.defaultView ? this.doc.defaultView.innerHeight : 0;
    for (const entry of each(this.entries)) {
      if (!entry.element.isConnected) continue;
      const r = getBoundingClientRect(entry.element);
      const box = this.doc.createElement('div');
      box.className = 'box';
      box.style.cssText = `left: ${r.left}px; top: ${r.top}px; width: ${r.width}px; height: ${r.height}px;`;
      if (entry.style) box.style.cssText += entry.style;
      else box.style.backgroundColor = entry.color || SINGLE_MATCH_COLOR;
      this.root.appendChild(box);
      if (entry.tooltipText) {
        const tip = this.doc.createElement('div');
        tip.className = 'tooltip';
        tip.textContent = entry.tooltipText;
        // Below the box, or above it where the viewport ends.
        const below = r.bottom + 4;
        const top = below + 24 > viewportHeight && r.top >= 28 ? r.top - 28 : below;
        tip.style.cssText = `left: ${Math.max(0, r.left)}px; top: ${top}px;`;
        this.root.appendChild(tip);
      }
    }
  }
}

// The document's shared highlighter: boxes for selector parts (addHighlight)
// and for selector texts (addSelectorHighlight), found again on every
// animation frame.
let shared = null;

function sharedHighlight() {
  if (!shared) {
    const highlighter = new Highlighter(document);
    highlighter.install();
    shared = { highlighter, parts: [], selectors: new Map(), frame: 0 };
  }
  return shared;
}

function matchesOf(parts) {
  try {
    return querySelectorParts(parts);
  } catch (e) {
    // A selector that no longer evaluates shows nothing.
    return [];
  }
}

function locatorText(selector) {
  try {
    return asLocator('javascript', selector);
  } catch (e) {
    return selector;
  }
}

function sharedEntries(state) {
  const entries = [];
  for (const { parts, style } of each(state.parts)) {
    for (const element of each(matchesOf(parts))) push(entries, { element, style });
  }
  for (const entry of state.selectors) {
    const selector = entry[0];
    const { parts, style } = entry[1];
    const matches = parts ? matchesOf(parts) : [];
    const text = locatorText(selector);
    const color = matches.length > 1 ? MULTIPLE_MATCH_COLOR : SINGLE_MATCH_COLOR;
    arrayForEach(matches, (element, i) => {
      const tooltipText = matches.length > 1 ? `${text} [${i + 1} of ${matches.length}]` : text;
      arrayPush(entries, { element, color, tooltipText, style: style ? `background-color: ${color}; ${style}` : undefined });
    });
  }
  return entries;
}

function redraw() {
  const state = shared;
  if (!state) return;
  state.highlighter.updateHighlight(sharedEntries(state));
  if (!state.frame) {
    const tick = () => {
      if (shared !== state || !state.frame) return;
      state.highlighter.updateHighlight(sharedEntries(state));
      state.frame = requestAnimationFrame(tick);
    };
    state.frame = requestAnimationFrame(tick);
  }
}

function stopRefreshing(state) {
  if (state.frame) cancelAnimationFrame(state.frame);
  state.frame = 0;
}

// Highlights the matches of the parts, with `style` (CSS declarations) or the
// default look.
export function addHighlight(parts, style) {
  const state = sharedHighlight();
  arrayPush(state.parts, { parts, style: typeof style === 'string' && style ? style : DEFAULT_STYLE });
  redraw();
}

// Highlights the matches of a selector text, in one colour for a single match
// and another for several, each with the selector as a locator for tooltip.
export function addSelectorHighlight(selector, style) {
  const state = sharedHighlight();
  let parts = null;
  try {
    parts = parseSelector(String(selector));
  } catch (e) {
    // Nothing matches a selector that does not parse.
  }
  state.selectors.set(String(selector), { parts, style: typeof style === 'string' && style ? style : undefined });
  redraw();
}

// Forgets a selector text; with nothing left to show the overlay is cleared.
export function removeSelectorHighlight(selector) {
  const state = sharedHighlight();
  state.selectors.delete(String(selector));
  if (state.selectors.size === 0 && state.parts.length === 0) {
    stopRefreshing(state);
    state.highlighter.clearHighlight();
  } else {
    redraw();
  }
}

// Removes every highlight of the shared highlighter and the overlay itself.
export function hideHighlight() {
  if (!shared) return;
  stopRefreshing(shared);
  shared.highlighter.uninstall();
  shared = null;
}
