// The highlight support script: gives the engine's internal object the
// highlighting operations that the picker and the recorder use, once per
// document. createHighlight makes a highlighter of their own; addHighlight,
// removeHighlight and hideHighlight work on the document's shared highlighter,
// the one window.__zq.addHighlight draws into.

const zq = window.__zq;
const injected = zq && zq._injected;
const highlighting = injected && injected._highlighting;
if (highlighting && !zq.__recorderSupport) {
  zq.__recorderSupport = true;
  injected.createHighlight = () => highlighting.createHighlight();
  injected.addHighlight = (selector, style) => highlighting.addHighlight(selector, style);
  injected.removeHighlight = (selector) => highlighting.removeHighlight(selector);
  // hideHighlight is the engine's own, there from its start.
}
