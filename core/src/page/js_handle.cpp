/*
 * Runs scripts against a held JavaScript value, reads its properties and data, releases it, and
 * turns console arguments into handles and text. Evaluations, property reads and reads of remote
 * data all pass through utility_call_of(), which checks disposal and frame detachment, puts the
 * handle ahead of the caller's argument and calls the backend. The member functions pass a copy of
 * the handle to a coroutine, so a task does not depend on the caller's object staying alive; the
 * copies share one disposed flag, which is how a disposal through one copy stops the others.
 */
#include "page/js_handle.hpp"

#include <nlohmann/json.hpp>

#include "events/events.hpp"
#include "events/frame_cache.hpp"
#include "util/json.hpp"

namespace kestrune {

// Only indexes change, in place; values that are neither a handle, an array nor an object are left
// alone. With `by` = 1, an array holding Handle 0 and Handle 2 then holds Handle 1 and Handle 3.
void shift_handle_refs(SerializedValue& value, std::uint32_t by) {
  auto& v = value.value();
  if (auto* h = std::get_if<SerializedValue::Handle>(&v)) {
    h->index += by;
  } else if (auto* a = std::get_if<SerializedValue::Array>(&v)) {
    for (auto& item : a->items) shift_handle_refs(item, by);
  } else if (auto* o = std::get_if<SerializedValue::Object>(&v)) {
    for (auto& entry : o->entries) shift_handle_refs(entry.v, by);
  }
}

CoreError disposed_handle_error() { return CoreError::target_closed("JSHandle is disposed"); }

// A handle without a frame id never counts as detached, and the cache is then not consulted.
bool JSHandle::in_detached_frame() const { return frame_id_ && page_.frame_cache()->is_detached(*frame_id_); }

SerializedArgument JSHandle::undefined_argument() {
  return SerializedArgument{SerializedValue::Special{SpecialValue::Undefined}, {}};
}

// A Handle value is an index into the handle list, so the two must change together. For a remote
// handle H and an argument Handle 0 with list [B], the values become [Handle 0, Handle 1] and the
// list [H, B]. An inline value takes no place in the list, so the argument's indexes stay as they
// are.
std::pair<std::vector<SerializedValue>, std::vector<UtilityHandle>> JSHandle::utility_arguments(
    SerializedArgument arg) const {
  std::vector<SerializedValue> values;
  std::vector<UtilityHandle> handles;
  if (const RemoteHandle* r = remote()) {
    values.push_back(SerializedValue::Handle{0});
    handles.reserve(arg.handles.size() + 1);
    handles.push_back(r->to_utility_handle());
    for (auto& h : arg.handles) handles.push_back(std::move(h));
    shift_handle_refs(arg.value, 1);
  } else {
    values.push_back(std::get<SerializedValue>(target_));
    handles = std::move(arg.handles);
  }
  values.push_back(std::move(arg.value));
  return {std::move(values), std::move(handles)};
}

namespace {

// Disposal is tested before detachment, so a handle that is both answers the disposed error.
// `by_value` selects whether the result comes back as data or may come back as a handle.
rt::Task<Result<UtilityResult>> utility_call_of(JSHandle handle, std::string text, std::optional<bool> is_function,
                                                SerializedArgument arg, bool by_value) {
  if (handle.is_disposed()) co_return std::unexpected(disposed_handle_error());
  if (handle.in_detached_frame()) co_return std::unexpected(frame_detached_error());
  auto [values, handles] = handle.utility_arguments(std::move(arg));
  auto result = co_await call_utility_evaluate(handle.page().backend(), std::nullopt, std::move(text),
                                               std::move(values), std::move(handles), is_function, by_value);
  // The frame went while the call was under way: its detachment is the answer.
  if (!result && !result.error().is_target_closed() && handle.in_detached_frame())
    co_return std::unexpected(frame_detached_error());
  co_return result;
}

rt::Task<Result<SerializedValue>> handle_evaluate_task(JSHandle handle, std::string text, std::optional<bool> is_function,
                                                SerializedArgument arg) {
  auto result = co_await utility_call_of(handle, std::move(text), is_function, std::move(arg), true);
  if (!result) co_return std::unexpected(std::move(result.error()));
  // By-value mode must answer data; a handle here is reported as an evaluation error instead of
  // being passed on.
  if (auto* value = result->get_if<UtilityResult::Value>()) co_return std::move(value->value);
  co_return std::unexpected(
      CoreError::evaluation("JSHandle::evaluate: backend returned handle in returnByValue=true mode"));
}

rt::Task<Result<JSHandle>> handle_evaluate_handle_task(JSHandle handle, std::string text, std::optional<bool> is_function,
                                                            SerializedArgument arg) {
  auto result = co_await utility_call_of(handle, std::move(text), is_function, std::move(arg), false);
  if (!result) co_return std::unexpected(std::move(result.error()));
  // In handle mode a primitive comes back by value: the new handle holds it inline.
  if (auto* value = result->get_if<UtilityResult::Value>())
    co_return JSHandle(JSHandle::Target(std::move(value->value)), handle.page(), false, handle.frame_id());
  // A result that is not a Value is taken as the Handle alternative. The new JSHandle gets a
  // disposed flag of its own, so disposing of it leaves the source handle usable, and it keeps the
  // source's page and frame id.
  auto& h = *result->get_if<UtilityResult::Handle>();
  co_return JSHandle(JSHandle::Target(std::move(h.handle)), handle.page(), h.is_element, handle.frame_id());
}

// Reads the key names first, then fetches each property with a call of its own, so the object may
// change in between. The `h &&` test is needed because typeof null is also 'object'; null,
// primitives and functions give no keys and thus an empty list. The first property that fails ends
// the whole read with its error.
rt::Task<Result<std::vector<std::pair<std::string, JSHandle>>>> handle_properties_task(JSHandle handle) {
  auto keys = co_await handle.evaluate("h => (h && typeof h === 'object') ? Object.keys(h) : []", true,
                                       JSHandle::undefined_argument());
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  std::vector<std::pair<std::string, JSHandle>> out;
  const auto* array = keys->get_if<SerializedValue::Array>();
  if (!array) co_return out;
  for (const auto& item : array->items) {
    const auto* name = item.get_if<SerializedValue::Str>();
    if (!name) continue;
    auto property = co_await handle.get_property(name->value);
    if (!property) co_return std::unexpected(std::move(property.error()));
    out.emplace_back(name->value, std::move(*property));
  }
  co_return out;
}

rt::Task<Result<void>> handle_dispose_task(JSHandle handle) {
  bool expected = false;
  // The exchange lets exactly one caller go on to the release. Any other caller gets success at
  // once, possibly before that release has finished. The flag is set before the backend call, so
  // new evaluations are refused while the release is under way.
  if (!handle.disposed_flag()->compare_exchange_strong(expected, true, std::memory_order_acq_rel))
    co_return Result<void>();
  const RemoteHandle* remote = handle.remote();
  // An inline value has nothing to free in the browser; setting the flag is the whole disposal.
  if (!remote) co_return Result<void>();
  auto released = co_await handle.page().backend().release_handle(*remote);
  if (!released) {
    handle.disposed_flag()->store(false, std::memory_order_release);
    co_return std::unexpected(std::move(released.error()));
  }
  co_return Result<void>();
}

}  // namespace

rt::Task<Result<SerializedValue>> JSHandle::evaluate(std::string text, std::optional<bool> is_function, SerializedArgument arg) const {
  return handle_evaluate_task(*this, std::move(text), is_function, std::move(arg));
}

rt::Task<Result<JSHandle>> JSHandle::evaluate_handle(std::string text, std::optional<bool> is_function, SerializedArgument arg) const {
  return handle_evaluate_handle_task(*this, std::move(text), is_function, std::move(arg));
}

// Quoting escapes quotation marks and backslashes, so the name stays data inside the script text.
// The name "title" gives `h => h["title"]`, and passing true has it run as a function.
rt::Task<Result<JSHandle>> JSHandle::get_property(std::string name) const {
  // The name as a JSON string literal, between the brackets.
  std::string text = "h => h[" + json::quote(name) + "]";
  return evaluate_handle(std::move(text), true, undefined_argument());
}

rt::Task<Result<std::vector<std::pair<std::string, JSHandle>>>> JSHandle::get_properties() const {
  return handle_properties_task(*this);
}

rt::Task<Result<void>> JSHandle::dispose() const { return handle_dispose_task(*this); }

namespace {

// An inline value is returned without going through evaluate(), which would refuse a disposed
// handle. A remote object takes that path, so the disposed and detached errors apply to it.
rt::Task<Result<SerializedValue>> handle_json_value_task(JSHandle handle) {
  if (const auto* value = std::get_if<SerializedValue>(&handle.target())) co_return *value;
  auto read = handle.evaluate("h => h", true, JSHandle::undefined_argument());
  co_return co_await std::move(read);
}

}  // namespace

rt::Task<Result<SerializedValue>> JSHandle::json_value() const { return handle_json_value_task(*this); }

// The texts "a" and "b c", the number 1 and a remote object give `a b c 1 JSHandle@object`; no
// handles give the empty text.
std::string handles_text(std::span<const JSHandle> handles) {
  std::string out;
  // A flag is used instead of testing `out` for emptiness, because a first argument that is an
  // empty text must still be followed by a blank.
  bool first = true;
  for (const auto& h : handles) {
    if (!first) out += ' ';
    first = false;
    if (h.remote()) {
      out += "JSHandle@object";
      continue;
    }
    auto json = std::get<SerializedValue>(h.target()).to_json();
    if (!json) {
      out += "JSHandle@primitive";
    } else if (json->is_string()) {
      out += json->get<std::string>();
    } else {
      out += json->dump();
    }
  }
  return out;
}

RemoteHandle remote_for_object_id(const Page& page, std::string object_id) {
  if (page.backend().kind() == BackendKind::WebKit) return RemoteHandle(RemoteHandle::WebKit{std::move(object_id)});
  // A Firefox page names its objects by their shared id.
  if (page.backend().kind() == BackendKind::Bidi) return RemoteHandle(RemoteHandle::Bidi{std::move(object_id), std::nullopt});
  return RemoteHandle(RemoteHandle::Cdp{std::move(object_id)});
}

// A complete remote handle is preferred, then a bare object id that still needs the backend's
// form, and last the inline value. No frame id is passed, so in_detached_frame() is false for
// these handles.
std::vector<JSHandle> console_argument_handles(const std::vector<ConsoleArgument>& args, const Page& page) {
  std::vector<JSHandle> out;
  out.reserve(args.size());
  for (const ConsoleArgument& arg : args) {
    if (arg.remote) {
      out.emplace_back(*arg.remote, page, arg.is_element);
    } else if (arg.object_id) {
      out.emplace_back(remote_for_object_id(page, *arg.object_id), page, arg.is_element);
    } else {
      out.emplace_back(arg.value, page, false);
    }
  }
  return out;
}

}  // namespace kestrune
