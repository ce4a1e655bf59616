// What a page is and where it stands: its URL and title, its frames, its context, locators
// on its main frame and the browser's performance metrics.
#include <node_api.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "action_args.hpp"
#include "binding/call.hpp"
#include "binding/options.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "events/frame_cache.hpp"
#include "locator_builders.hpp"
#include "page/bounded_read.hpp"
#include "page_methods.hpp"

namespace kestrune::binding {

namespace {

// Answers questions about a page, either at once or through a task. The URL, frame, context and
// locator methods return their value directly, while title, content and metrics hand async_method
// a factory for a task and a converter for its result. Looking up one frame takes two steps:
// read_frame_criteria turns the argument into criteria, then find_frame searches the page's frame
// cache under its lock. Arguments are read before the page is asked for anything, so a bad
// argument is reported first.
struct FrameSelectorBag {
  std::optional<std::string> name;
  std::optional<std::string> url;
  static constexpr std::string_view kName = "FrameSelectorBag";
  static constexpr auto fields() {
    return std::tuple{field("name", &FrameSelectorBag::name, read_string),
                      field("url", &FrameSelectorBag::url, read_string)};
  }
};

// What `frame` looks for; a criterion that is absent matches every frame.
struct FrameCriteria {
  // An absent name and an empty one differ: an empty name is a real criterion, met by frames whose
  // name is empty.
  std::optional<std::string> name;
  std::optional<std::string> url;
};

// A string names the frame (the empty name too); a bag's empty fields are no criteria.
JsResult<FrameCriteria> read_frame_criteria(napi_env env, napi_value value) {
  auto type = type_of(env, value);
  if (!type) return fail(napi_generic_failure, "Failed to detect napi value type");
  if (*type == napi_string) {
    auto name = read_string(env, value);
    if (!name) return std::unexpected(std::move(name.error()));
    // The string "" is kept as a criterion and finds the first attached frame without a name,
    // while the bag {name: ""} sets none and finds nothing.
    return FrameCriteria{std::move(*name), std::nullopt};
  }
  // N-API reports null and undefined as types of their own, so both pass this test by and reach
  // the error at the end.
  if (*type == napi_object) {
    auto bag = read_record<FrameSelectorBag>(env, value);
    if (!bag) return std::unexpected(std::move(bag.error()));
    FrameCriteria criteria;
    if (bag->name && !bag->name->empty()) criteria.name = std::move(bag->name);
    if (bag->url && !bag->url->empty()) criteria.url = std::move(bag->url);
    return criteria;
  }
  return fail(napi_invalid_arg, "Value is none of these types `String`, `FrameSelectorBag`, ");
}

// The first attached frame in the cache's order that meets every criterion, compared byte for
// byte.
std::optional<Frame> find_frame(const Page& page, const FrameCriteria& criteria) {
  // Without this check the loop would return the first attached frame for an argument such as {},
  // because nothing would rule a frame out.
  if (!criteria.name && !criteria.url) return std::nullopt;
  FrameCache& cache = *page.frame_cache();
  // Held for the whole search, since the order list and the frame map are read together and must
  // not change in between.
  std::lock_guard lock(cache.mutex);
  for (const auto& id : cache.order) {
    auto it = cache.frames.find(*id);
    // An id in the order list may have no entry in the map, or one marked detached; both are
    // passed over, so a later frame of the same name can still match.
    if (it == cache.frames.end() || it->second.detached) continue;
    const FrameInfo& info = it->second.info;
    if (criteria.name && info.name != *criteria.name) continue;
    if (criteria.url && info.url != *criteria.url) continue;
    return Frame(page, id);
  }
  return std::nullopt;
}

// The title, within the page's default time-out.
rt::Task<Result<std::string>> title_task(Page page) {
  // Left empty, as the method takes no time-out argument; read_within then has only the page's
  // default to go by.
  std::optional<std::uint64_t> own;
  auto read = read_within(page, own, "title", page.backend().title());
  auto title = co_await std::move(read);
  if (!title) co_return std::unexpected(std::move(title.error()));
  // A title the browser did not supply becomes an empty string, so the promise resolves with text
  // and not null.
  co_return title->value_or(std::string());
}

// Builds an array of {name, value} objects in the order of the input. The first N-API call that
// fails ends the conversion with its error, and no partly filled array is returned.
JsResult<napi_value> metrics_to_js(napi_env env, std::vector<PerformanceMetric> metrics) {
  napi_value array = nullptr;
  if (auto s = napi_create_array_with_length(env, metrics.size(), &array); s != napi_ok)
    return fail(s, "Failed to create napi Array");
  for (uint32_t i = 0; i < metrics.size(); ++i) {
    napi_value entry = nullptr;
    if (auto s = napi_create_object(env, &entry); s != napi_ok) return fail(s, "Failed to create napi Object");
    auto name = js_string(env, metrics[i].name);
    // js_string already returns the result type of this function, so a failure can be passed on as
    // it is.
    if (!name) return name;
    auto value = js_number(env, metrics[i].value);
    if (!value) return value;
    if (auto s = napi_set_named_property(env, entry, "name", *name); s != napi_ok)
      return fail(s, "Failed to set property `name`");
    if (auto s = napi_set_named_property(env, entry, "value", *value); s != napi_ok)
      return fail(s, "Failed to set property `value`");
    if (auto s = napi_set_element(env, array, i, entry); s != napi_ok)
      return fail(s, fmt::format("Failed to set element with index `{}`", i));
  }
  return array;
}

}  // namespace

napi_value page_url(napi_env env, napi_callback_info info) {
  return sync_method<PageRecord>(env, info, 0, [](Call& call, PageRecord& self) { return js_string(call.env, self.page.url()); });
}

napi_value page_title(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 0,
      [](Call&, std::shared_ptr<PageRecord> self) -> JsResult<Factory<std::string>> {
        // The closure holds its own copy of the page handle, so the task does not reach back into
        // the record.
        return [page = self->page]() { return title_task(page); };
      },
      text_to_js);
}

napi_value page_content(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 0,
      [](Call&, std::shared_ptr<PageRecord> self) -> JsResult<Factory<std::string>> {
        return [page = self->page]() {
          std::optional<std::uint64_t> own;
          // The task is returned directly, since content has no absent value to replace; title
          // needs title_task for that.
          return read_within(page, own, "content", page.content());
        };
      },
      text_to_js);
}

napi_value page_frame(napi_env env, napi_callback_info info) {
  return sync_method<PageRecord>(env, info, 1, [](Call& call, PageRecord& self) -> JsResult<napi_value> {
    auto criteria = read_frame_criteria(call.env, call.arg(0));
    if (!criteria) return std::unexpected(std::move(criteria.error()));
    // A search without a match is no error here: the empty optional goes to frame_to_js like a
    // found frame.
    return frame_to_js(call.env, find_frame(self.page, *criteria));
  });
}

napi_value page_frames(napi_env env, napi_callback_info info) {
  return sync_method<PageRecord>(env, info, 0,
                                 [](Call& call, PageRecord& self) { return frames_to_js(call.env, self.page.frames()); });
}

// A new context object with its own, empty route registry.
napi_value page_context(napi_env env, napi_callback_info info) {
  return sync_method<PageRecord>(env, info, 0, [](Call& call, PageRecord& self) -> JsResult<napi_value> {
    const auto& context = self.page.context();
    // A page without a context makes the call fail; it does not return null.
    if (!context) return fail(napi_generic_failure, "page has no associated browser context");
    return context_to_js(call.env, *context);
  });
}

// Only a string: no LocatorRef.
napi_value page_locator(napi_env env, napi_callback_info info) {
  return sync_method<PageRecord>(env, info, 2, [](Call& call, PageRecord& self) -> JsResult<napi_value> {
    auto selector = read_string(call.env, call.arg(0));
    if (!selector) return std::unexpected(std::move(selector.error()));
    auto options = read_optional_filter_options(call.env, call.arg(1));
    if (!options) return std::unexpected(std::move(options.error()));
    auto frame = self.page.main_frame();
    // The core error is converted first, because this synchronous method must fail with a
    // JavaScript error.
    if (!frame) return std::unexpected(js_error_from_core(frame.error()));
    // The outer result was checked above; this tests the optional inside it. Left-out options take
    // the plain overload, and the dereference below relies on this return.
    if (!*options) return locator_to_js(call.env, frame->locator(*selector));
    return locator_to_js(call.env, frame->locator(*selector, to_core_filter(std::move(**options), true)));
  });
}

napi_value page_metrics(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 0,
      [](Call&, std::shared_ptr<PageRecord> self) -> JsResult<Factory<std::vector<PerformanceMetric>>> {
        // Unlike title and content, this read is not wrapped in read_within, so no time limit is
        // applied here.
        return [page = self->page]() { return page.metrics(); };
      },
      metrics_to_js);
}

}  // namespace kestrune::binding
