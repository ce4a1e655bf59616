// Module entry of the test add-on kestrune_test.node: classes and functions that exercise
// the binding machinery. Never linked into kestrune.node.
#include <node_api.h>

#include <array>
#include <string_view>

#include "binding/registry.hpp"

namespace {

// Deliberately not the declaration order.
constexpr std::array<std::string_view, 12> kExportOrder = {
    "setGate", "liveAlphas", "makeAlpha", "makeBeta", "delay",       "callSoon",
    "liveEnvironments", "read", "rehydrate", "makeHandle", "evaluateArg", "boundingBox",
};

}  // namespace

NAPI_MODULE_INIT() { return kestrune::binding::register_module(env, exports, kExportOrder); }
