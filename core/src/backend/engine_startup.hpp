#pragma once
// The page-side engine as every backend sets it up in a document: the engine
// text inside a start-up wrapper that runs it once per document, also when
// several evaluations race for it, and evaluates to a promise of `window.__zq`.
#include <string>
#include <string_view>

namespace kestrune {

// The start-up wrapper around `engine_text` (fourteen lines, no final line feed).
std::string engine_startup_source(std::string_view engine_text);

// The wrapper around the built engine, made once.
const std::string& engine_startup_script();

// The page-side name of the engine that expressions splice in.
inline constexpr std::string_view kEngineHandle = "window.__zq";

}  // namespace kestrune
