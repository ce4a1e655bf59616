// Serialized values both ways: rehydrate(wire) rebuilds a page value through an asynchronous
// call; evaluateArg(value) shows the argument form; Handle is a stand-in handle class.
#include <optional>
#include <string>

#include "binding/arguments.hpp"
#include "binding/call.hpp"
#include "binding/evaluate_arg.hpp"
#include "binding/rehydrate.hpp"
#include "binding/values.hpp"
#include "util/json.hpp"

namespace kestrune::testing {
namespace {

using binding::Call;
using binding::JsResult;

// Shared by rehydrate and makeHandle. Text becomes JSON first, with nesting capped at
// kSerializedJsonDepth, and the JSON then becomes a SerializedValue. A failure at either step
// comes back as napi_invalid_arg carrying that step's own message, so callers can pass the error
// on unchanged.
JsResult<SerializedValue> parse_wire(const std::string& wire) {
  auto parsed = json::parse(wire, {.max_depth = kSerializedJsonDepth});
  if (!parsed) return binding::fail(napi_invalid_arg, parsed.error().text());
  auto value = SerializedValue::from_json_value(*parsed);
  if (!value) return binding::fail(napi_invalid_arg, value.error().text());
  return std::move(*value);
}

// rehydrate(wire): the wire text is read on a runtime thread, the value rebuilt on the
// JavaScript thread when the promise settles.
napi_value rehydrate_js(napi_env env, napi_callback_info info) {
  return binding::async_function(
      env, info, 1,
      [](Call& call) -> JsResult<std::function<rt::Task<JsResult<SerializedValue>>()>> {
        // The argument has to be read here, while the call is still on the JavaScript thread,
        // because napi values can't be used from a runtime thread. Only the copied string crosses
        // over.
        auto wire = binding::read_string(call.env, call.arg(0));
        if (!wire) return std::unexpected(std::move(wire.error()));
        // The coroutine reads wire from the closure, not from its own frame, so the closure must
        // outlive the task.
        return [wire = std::move(*wire)]() -> rt::Task<JsResult<SerializedValue>> { co_return parse_wire(wire); };
      },
      [](napi_env env, SerializedValue value) { return binding::rehydrate(env, value); });
}

// make_handle fills exactly one of the two fields. handle_argument depends on this: when remote is
// empty it dereferences inline_value without checking.
struct Handle {
  std::optional<UtilityHandle> remote;
  std::optional<SerializedValue> inline_value;
};

// makeHandle(objectId) or makeHandle(undefined, wire): a handle to a page object, or one
// holding an inline value.
napi_value make_handle(napi_env env, napi_callback_info info) {
  return binding::sync_function(env, info, 2, [](Call& call) -> JsResult<napi_value> {
    Handle h;
    // Null selects the inline form just as undefined does. With any other first argument, the
    // second is never read.
    if (binding::is_nullish(call.env, call.arg(0))) {
      auto wire = binding::read_string(call.env, call.arg(1));
      if (!wire) return std::unexpected(std::move(wire.error()));
      auto value = parse_wire(*wire);
      if (!value) return std::unexpected(std::move(value.error()));
      h.inline_value = std::move(*value);
    } else {
      auto id = binding::read_string(call.env, call.arg(0));
      if (!id) return std::unexpected(std::move(id.error()));
      h.remote = UtilityHandle::Cdp{std::move(*id)};
    }
    return binding::to_js(call.env, std::move(h));
  });
}

// Returns nullopt for anything that isn't a Handle. Evaluate_arg never calls this directly; it is
// handed to the binding layer by registration below.
std::optional<SerializedArgument> handle_argument(napi_env env, napi_value value) {
  if (!binding::is_instance<Handle>(env, value)) return std::nullopt;
  auto h = binding::unwrap_this<Handle>(env, value);
  if (!h) return std::nullopt;
  // Handle{0} refers to position 0 of the one-entry list beside it, so the two must stay in step.
  if ((*h)->remote) return SerializedArgument{SerializedValue::Handle{0}, {*(*h)->remote}};
  return SerializedArgument{*(*h)->inline_value, {}};
}

// evaluateArg(value): {value: wire text, handles: [object ids]} or null.
napi_value evaluate_arg(napi_env env, napi_callback_info info) {
  return binding::sync_function(env, info, 1, [](Call& call) -> JsResult<napi_value> {
    auto arg = binding::read_evaluate_arg(call.env, call.arg(0));
    if (!arg) return std::unexpected(std::move(arg.error()));
    // Two layers are unwrapped: a failed read is returned as an error above, while a successful
    // read with no argument gives null.
    if (!*arg) return binding::js_null(call.env);
    nlohmann::json out = {{"value", (*arg)->value.serialize()}, {"handles", nlohmann::json::array()}};
    for (const auto& h : (*arg)->handles) {
      // Only Cdp handles have an object_id to report; other kinds are skipped, so the printed list
      // can be shorter than the argument's own.
      if (auto* cdp = h.get_if<UtilityHandle::Cdp>()) out["handles"].push_back(cdp->object_id);
    }
    return binding::js_string(call.env, json::write(out));
  });
}

// Field order matters, as bounding_box fills it by position: [1, 2, 30, 40] gives x 1, y 2, width
// 30, height 40.
struct Box {
  double x, y, width, height;
};

// boundingBox(numbers?): the JavaScript form of an optional box.
napi_value bounding_box(napi_env env, napi_callback_info info) {
  return binding::sync_function(env, info, 1, [](Call& call) -> JsResult<napi_value> {
    // Stays empty for a null or undefined argument, and that empty box is what gets converted.
    std::optional<Box> box;
    if (!binding::is_nullish(call.env, call.arg(0))) {
      auto n = binding::read_list<binding::read_f64>(call.env, call.arg(0));
      if (!n) return std::unexpected(std::move(n.error()));
      // Must come before the indexing below; [1, 2, 3] is rejected here.
      if (n->size() != 4) return binding::fail(napi_invalid_arg, "four numbers");
      box = Box{(*n)[0], (*n)[1], (*n)[2], (*n)[3]};
    }
    return binding::bounding_box_to_js(call.env, box);
  });
}

struct Registration {
  // Runs during static initialization, so the reader is in place before JavaScript can call any
  // function here.
  Registration() { binding::register_handle_argument_reader(handle_argument); }
} registration;

const binding::ClassDeclaration<Handle> handle_class("Handle", {});
const binding::FunctionDeclaration f1("rehydrate", rehydrate_js, "rehydrate");
const binding::FunctionDeclaration f2("makeHandle", make_handle, "make_handle");
const binding::FunctionDeclaration f3("evaluateArg", evaluate_arg, "evaluate_arg");
const binding::FunctionDeclaration f4("boundingBox", bounding_box, "bounding_box");

}  // namespace
}  // namespace kestrune::testing
