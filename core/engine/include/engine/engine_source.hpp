#pragma once
// The page-side scripts: the engine that defines window.__zq in a document,
// and the scripts that build on it. Each is one JavaScript expression, fit for
// evaluation and for registration as an init script (it may then run before
// the document has a root element).

#include <string_view>

namespace kestrune {

// The engine script, one JavaScript expression that begins
// "(function(){if(window.__zq)return;" and does nothing in a document where
// window.__zq already exists. Built from core/engine/src at build time.
std::string_view engine_source() noexcept;

// The accessibility script, one expression: when window.__zq exists and has no
// __axSupport flag yet, it adds window.__zq.accessibilityTree(maxDepth) and sets
// the flag; otherwise it does nothing. accessibilityTree returns the page's
// accessibility nodes as an array of objects (nodeId, parentId, backendId,
// role, name, ...) and numbers the visited elements with data-zqref.
std::string_view accessibility_script() noexcept;

// The highlight support script: when window.__zq and its _injected object
// exist and window.__zq has no __recorderSupport mark yet, it sets the mark and
// adds createHighlight, addHighlight(selector, style), removeHighlight(selector)
// and hideHighlight to _injected; otherwise it does nothing. Its highlights
// share the document's one overlay with window.__zq.addHighlight.
std::string_view highlight_support_script() noexcept;

// The locator picker (needs the highlight support script first). Unless
// window.__zqPicker is already true it starts a picker in the document: the
// element under the pointer is highlighted with its locator as tooltip, and a
// trusted click, unseen by the page, stores the element's selector in
// window.__zqPickedSelector and ends the picker. window.__zqPickerReady is
// true while it listens; window.__zqPickerCancel() ends it without a pick.
// Poll kPickerPollExpression (every 50 ms) until it reports a selector or an
// inactive picker.
std::string_view picker_script() noexcept;

// Evaluates to the JSON text {"selector": the picked selector or null,
// "active": whether the picker runs}.
inline constexpr std::string_view kPickerPollExpression =
    "JSON.stringify({ selector: (typeof window.__zqPickedSelector === 'string') ? window.__zqPickedSelector : "
    "null, active: window.__zqPicker === true })";

// Removes the document's highlights (the locators' and the support script's)
// and ends a running picker; does nothing on a page without them.
inline constexpr std::string_view kHideHighlightExpression =
    "(function(){ var i = window.__zq && window.__zq._injected; if (i && i.hideHighlight) i.hideHighlight(); if "
    "(window.__zqPickerCancel) window.__zqPickerCancel(); })()";

// The recorder's page half (the highlight support script first). Unless
// window.__zqRecorder is set it sets it and, with the engine present, turns the
// user's trusted actions into JSON texts {"type", ...fields} passed to the page
// function __zqRecorderAction, and highlights the element under the pointer.
std::string_view recorder_script() noexcept;

// The tool helpers: when window.__zq exists without the __mcpSupport flag, it
// sets the flag and adds consoleErrors, extractMarkdown, searchPage,
// findElementsCSS, suggestSelectors and allElements to it.
std::string_view tool_helper_script() noexcept;

}  // namespace kestrune
