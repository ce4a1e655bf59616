// dumpRttStats(): prints the process-wide CDP round-trip statistics to standard error.
#include "backend/cdp/rtt_stats.hpp"
#include "binding/call.hpp"

namespace kestrune {
namespace {

napi_value dump_rtt_stats_js(napi_env env, napi_callback_info info) {
  return binding::sync_function(env, info, 0, [](binding::Call& call) {
    // Prints nothing when statistics are off or no reply has been recorded yet.
    dump_rtt_stats();
    return binding::js_undefined(call.env);
  });
}

const binding::FunctionDeclaration dump_rtt_stats_declaration("dumpRttStats", dump_rtt_stats_js, "dump_rtt_stats");

}  // namespace
}  // namespace kestrune
