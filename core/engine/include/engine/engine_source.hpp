#pragma once
// The page-side scripts: the engine that defines window.__zq in a document,
// and the accessibility script that extends it.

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

}  // namespace kestrune
