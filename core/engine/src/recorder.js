// The recorder's page half: turns what the user does in the document into
// actions, each passed as the JSON text {"type", ...fields} to the page
// function __zqRecorderAction, and highlights the element under the pointer.
// Runs once per document (window.__zqRecorder); as an init script it may run
// before the document has a root element, so every listener goes on the
// document or the window.

const COLOR = '#6fa8dc7f';
const MOVE_INTERVAL_MS = 60;
const FILL_DELAY_MS = 800;
// A URL change this soon after a click is the click's doing, not a navigation.
const CLICK_NAVIGATION_MS = 300;

const ACTION_KEYS = new Set(['Enter', 'Tab', 'Escape']);
const EDITING_KEYS = new Set([
  'Backspace', 'Delete', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Home', 'End', 'PageUp', 'PageDown',
]);
// A modifier pressed alone is part of a combination, not a key of its own.
const MODIFIER_KEYS = new Set(['Alt', 'Control', 'Meta', 'Shift']);
// Inputs that act like buttons: a click on one is recorded as a click.
const BUTTON_INPUTS = new Set(['submit', 'button', 'reset', 'image']);

if (!window.__zqRecorder) {
  window.__zqRecorder = true;
  const injected = window.__zq && window.__zq._injected;
  if (injected) startRecorder(injected);
}

function startRecorder(injected) {
  const highlight = typeof injected.createHighlight === 'function' ? injected.createHighlight() : null;
  if (highlight) highlight.install();

  const describe = (element) => {
    const { selector } = injected.generateSelector(element, { testIdAttributeName: 'data-testid' });
    return { selector, locator: injected.utils.asLocator('javascript', selector) };
  };
  // The element an event happened on, inside open shadow roots too.
  const targetOf = (event) => {
    const path = typeof event.composedPath === 'function' ? event.composedPath() : [];
    return path.find((n) => n && n.nodeType === 1) || (event.target && event.target.nodeType === 1 ? event.target : null);
  };
  const describeTarget = (event) => {
    const element = targetOf(event);
    if (!element) return null;
    try {
      return { element, ...describe(element) };
    } catch (e) {
      return null;
    }
  };
  const send = (type, fields) => {
    try {
      const reply = window.__zqRecorderAction(JSON.stringify({ type, ...fields }));
      if (reply && typeof reply.catch === 'function') reply.catch(() => {});
    } catch (e) {
      // The page function may not be there yet.
    }
  };

  let pending = null;
  const flush = () => {
    if (!pending) return;
    clearTimeout(pending.timer);
    const { selector, locator, value } = pending;
    pending = null;
    send('fill', { selector, locator, value });
  };

  const isInput = (el) => el.localName === 'input';
  const isCheckable = (el) => isInput(el) && (el.type === 'checkbox' || el.type === 'radio');
  const isEditable = (el) => el.isContentEditable === true;
  const isTextField = (el) => (isInput(el) && !isCheckable(el)) || el.localName === 'textarea' || isEditable(el);

  let lastClick = -Infinity;
  let lastMove = -Infinity;

  const listeners = {
    mousemove(event) {
      const now = performance.now();
      if (now - lastMove < MOVE_INTERVAL_MS) return;
      lastMove = now;
      if (!highlight) return;
      const element = document.elementFromPoint(event.clientX, event.clientY);
      let description = null;
      try {
        description = element && describe(element);
      } catch (e) {
        description = null;
      }
      if (!description) highlight.clearHighlight();
      else highlight.updateHighlight([{ element, color: COLOR, tooltipText: description.locator }]);
    },
    click(event) {
      const target = describeTarget(event);
      if (!target) return;
      const { element, selector, locator } = target;
      if (isCheckable(element)) {
        flush();
        send(element.checked ? 'check' : 'uncheck', { selector, locator });
        return;
      }
      if (isInput(element) && BUTTON_INPUTS.has(element.type)) {
        // Recorded like a button element.
      } else if (isInput(element) || isTextField(element) || element.localName === 'select' || element.localName === 'option') {
        return;
      }
      flush();
      send('click', { selector, locator });
      lastClick = performance.now();
    },
    dblclick(event) {
      const target = describeTarget(event);
      if (target) send('dblclick', { selector: target.selector, locator: target.locator });
    },
    input(event) {
      const element = targetOf(event);
      if (!element || !isTextField(element)) return;
      const target = describeTarget(event);
      if (!target) return;
      const value = 'value' in element ? String(element.value) : element.textContent;
      if (pending && pending.selector === target.selector) {
        pending.value = value;
        clearTimeout(pending.timer);
      } else {
        flush();
        pending = { selector: target.selector, locator: target.locator, value };
      }
      pending.timer = setTimeout(flush, FILL_DELAY_MS);
    },
    change(event) {
      const element = targetOf(event);
      if (!element || element.localName !== 'select') return;
      const target = describeTarget(event);
      if (!target) return;
      flush();
      send('select', { selector: target.selector, locator: target.locator, value: element.value });
    },
    keydown(event) {
      const key = event.key;
      if (typeof key !== 'string' || !key || MODIFIER_KEYS.has(key)) return;
      const held = event.ctrlKey || event.metaKey || event.altKey;
      if (!ACTION_KEYS.has(key) && !EDITING_KEYS.has(key) && !held) return;
      const element = targetOf(event);
      if (element && isTextField(element) && EDITING_KEYS.has(key) && !held) return;
      flush();
      const target = describeTarget(event);
      if (!target) return;
      let text = key;
      if (event.metaKey && text !== 'Meta') text = `Meta+${text}`;
      if (event.ctrlKey && text !== 'Control') text = `Control+${text}`;
      if (event.altKey && text !== 'Alt') text = `Alt+${text}`;
      if (event.shiftKey && text.length > 1 && text !== 'Shift') text = `Shift+${text}`;
      send('press', { selector: target.selector, locator: target.locator, key: text });
    },
  };
  for (const [type, listener] of Object.entries(listeners)) {
    // The pointer's highlight follows every move; the actions only the user's.
    const handler = type === 'mousemove' ? listener : (event) => {
      if (event.isTrusted) listener(event);
    };
    document.addEventListener(type, handler, true);
  }

  // Navigation within the document: history and hash changes, noticed on the
  // window's events and on any change of the document's tree.
  let lastUrl = location.href;
  const checkUrl = () => {
    const url = location.href;
    if (url === lastUrl) return;
    lastUrl = url;
    if (performance.now() - lastClick < CLICK_NAVIGATION_MS) return;
    flush();
    send('navigate', { url });
  };
  window.addEventListener('popstate', checkUrl, true);
  window.addEventListener('hashchange', checkUrl, true);
  new MutationObserver(checkUrl).observe(document, { childList: true, subtree: true });
}
