// Module entry of kestrune.node.
#include <node_api.h>

#include <array>
#include <string_view>

#include "binding/registry.hpp"

namespace {

// The free functions are defined on the exports object in this order; the classes follow.
constexpr std::array<std::string_view, 13> kExportOrder = {
    "webkit",
    "firefox",
    "chromium",
    "dumpRttStats",
    "installFirefox",
    "installChromium",
    "installSystemDeps",
    "getBrowserCacheDir",
    "findInstalledFirefox",
    "findInstalledChromium",
    "installChromiumWithDeps",
    "findInstalledHeadlessShell",
    "installChromiumHeadlessShell",
};

}  // namespace

NAPI_MODULE_INIT() { return kestrune::binding::register_module(env, exports, kExportOrder); }
