// The locator picker: the element under the pointer is highlighted with its
// locator as tooltip, and a trusted click picks it: the page sees neither the
// click nor its press and release, the element's selector goes to
// window.__zqPickedSelector and the picker ends. The host polls
// window.__zqPicker and window.__zqPickedSelector; window.__zqPickerCancel()
// ends the picker without a pick. Pointer events the page makes itself
// (untrusted) pass untouched.

const COLOR = '#6fa8dc7f';
const MOVE_INTERVAL_MS = 30;

if (window.__zqPicker !== true) {
  window.__zqPicker = true;
  window.__zqPickedSelector = undefined;
  const injected = window.__zq && window.__zq._injected;
  if (injected) startPicker(injected);
}

function startPicker(injected) {
  // The selector and its locator text, or null when none can be made.
  const describe = (element) => {
    try {
      const { selector } = injected.generateSelector(element, { testIdAttributeName: 'data-testid' });
      if (typeof selector !== 'string' || !selector) return null;
      return { selector, locator: injected.utils.asLocator('javascript', selector) };
    } catch (e) {
      return null;
    }
  };
  const elementAt = (event) => {
    const found = document.elementFromPoint(event.clientX, event.clientY);
    return found || (event.target && event.target.nodeType === 1 ? event.target : null);
  };
  const swallow = (event) => {
    event.preventDefault();
    event.stopPropagation();
    event.stopImmediatePropagation();
  };

  // Without the highlight support the picker still picks, unhighlighted.
  const highlight = typeof injected.createHighlight === 'function' ? injected.createHighlight() : {
    install() {}, uninstall() {}, clearHighlight() {}, updateHighlight() {},
  };
  highlight.install();
  let lastMove = -Infinity;

  const onMove = (event) => {
    const now = performance.now();
    if (now - lastMove < MOVE_INTERVAL_MS) return;
    lastMove = now;
    const element = document.elementFromPoint(event.clientX, event.clientY);
    const description = element && describe(element);
    if (!description) {
      highlight.clearHighlight();
      return;
    }
    highlight.updateHighlight([{ element, color: COLOR, tooltipText: description.locator }]);
  };
  const onPress = (event) => {
    if (event.isTrusted) swallow(event);
  };
  const onClick = (event) => {
    if (!event.isTrusted) return;
    swallow(event);
    const element = elementAt(event);
    const description = element && describe(element);
    if (!description) return;
    window.__zqPickedSelector = description.selector;
    stop();
  };
  const listeners = [['mousemove', onMove], ['click', onClick], ['mousedown', onPress], ['mouseup', onPress]];

  const stop = () => {
    if (window.__zqPicker !== true) return;
    window.__zqPicker = false;
    window.__zqPickerReady = false;
    try {
      highlight.clearHighlight();
      highlight.uninstall();
    } catch (e) {
      // The overlay may be gone with its document.
    }
    for (const [type, listener] of listeners) document.removeEventListener(type, listener, true);
  };
  window.__zqPickerCancel = stop;
  for (const [type, listener] of listeners) document.addEventListener(type, listener, true);
  window.__zqPickerReady = true;
}
