#pragma once
// The page-side engine as it is registered in the documents of a CDP page.
#include <string>

#include "backend/engine_startup.hpp"

namespace kestrune {

// The start-up wrapper around the built engine: the source registered for
// every document of a page.
const std::string& cdp_engine_source();

}  // namespace kestrune
