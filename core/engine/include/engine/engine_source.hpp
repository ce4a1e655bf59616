#pragma once
// The page-side engine: the script that defines window.__zq in a document.

#include <string_view>

namespace kestrune {

// The engine script, one JavaScript expression that begins
// "(function(){if(window.__zq)return;" and does nothing in a document where
// window.__zq already exists. Built from core/engine/src at build time.
std::string_view engine_source() noexcept;

}  // namespace kestrune
