// Module entry of kestrune.node.
#include <node_api.h>

#include "runtime/runtime.hpp"

namespace {

napi_value init(napi_env env, napi_value exports) {
  // The shared runtime exists once per process, whichever thread loads the add-on first.
  kestrune::rt::Runtime::get();
  return exports;
}

}  // namespace

NAPI_MODULE_INIT() { return init(env, exports); }
