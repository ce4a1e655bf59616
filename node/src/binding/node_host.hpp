#pragma once
// The JavaScript thread as a host loop of the runtime (runtime/host_loop.hpp): a task a
// method starts there takes its later turns on that thread, run from the environment's
// libuv loop, and settles its promise where it ends instead of through a thread-safe
// function. See core/README.md ("Threads").
#include <node_api.h>

#include "binding/js_error.hpp"

namespace kestrune::binding {

// Makes the calling thread (the JavaScript thread of `env`) the host of the tasks its
// methods start, until the environment is torn down. Once per environment.
JsResult<void> install_node_host(napi_env env);

// True while the JavaScript thread of `env` runs tasks (its host's jobs, or the first turn
// of a task a method started): a promise of `env` may be settled right there.
bool can_settle_here(napi_env env);

}  // namespace kestrune::binding
