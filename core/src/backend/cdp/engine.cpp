/*
 * Returns a reference to the engine's start-up script, without copying it.
 */
#include "backend/cdp/engine.hpp"

namespace kestrune {

const std::string& cdp_engine_source() { return engine_startup_script(); }

}  // namespace kestrune
