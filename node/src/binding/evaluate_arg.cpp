/*
 * Turns the JavaScript argument of an evaluate call into its serialized form, trying absence
 * first, then the registered handle readers, then plain JSON. The readers sit in one process-wide
 * list under a shared mutex, so lookups can run side by side while a registration waits for them.
 */
#include "binding/evaluate_arg.hpp"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "binding/values.hpp"

namespace kestrune::binding {

namespace {

struct HandleReaders {
  std::shared_mutex lock;
  std::vector<HandleArgumentReader> readers;
};

HandleReaders& handle_readers() {
  // Allocated once and never freed, so the list stays usable while static objects are destroyed at
  // exit.
  static HandleReaders* r = new HandleReaders();
  return *r;
}

}  // namespace

void register_handle_argument_reader(HandleArgumentReader reader) {
  auto& r = handle_readers();
  std::unique_lock lock(r.lock);
  r.readers.push_back(reader);
}

JsResult<std::optional<SerializedArgument>> read_evaluate_arg(napi_env env, napi_value value) {
  auto absent = is_absent_argument(env, value);
  if (!absent) return std::unexpected(std::move(absent.error()));
  if (*absent) return std::optional<SerializedArgument>();
  {
    auto& r = handle_readers();
    // Held while the readers run, so a reader must not register another one: the exclusive lock on
    // the same mutex would deadlock.
    std::shared_lock lock(r.lock);
    for (HandleArgumentReader reader : r.readers) {
      if (auto argument = reader(env, value)) return argument;
    }
  }
  auto json = read_json(env, value);
  if (!json) return std::unexpected(std::move(json.error()));
  std::int32_t counter = 0;
  auto serialized = SerializedValue::from_plain_json(*json, counter);
  if (!serialized) return fail(napi_invalid_arg, serialized.error().text());
  return std::optional<SerializedArgument>(SerializedArgument{std::move(*serialized), {}});
}

}  // namespace kestrune::binding
