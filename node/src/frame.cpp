// The JavaScript class Frame: one frame of a page. The frame-tree methods answer from the
// page's frame cache without asking the browser.
#include <node_api.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "binding/call.hpp"
#include "binding/registry.hpp"
#include "classes.hpp"
#include "events/frame_cache.hpp"
#include "locator_builders.hpp"

namespace kestrune::binding {

namespace {

// One copy of what the cache knows of a frame, taken under its lock.
struct CachedFrame {
  bool known = false;
  FrameInfo info;
  bool detached = true;
};

CachedFrame cached(const Frame& frame) {
  FrameCache& cache = *frame.page().frame_cache();
  std::lock_guard lock(cache.mutex);
  auto it = cache.frames.find(frame.frame_id());
  if (it == cache.frames.end()) return {};
  return CachedFrame{true, it->second.info, it->second.detached};
}

napi_value frame_url(napi_env env, napi_callback_info info) {
  return sync_method<Frame>(env, info, 0,
                            [](Call& call, Frame& self) { return js_string(call.env, cached(self).info.url); });
}

napi_value frame_name(napi_env env, napi_callback_info info) {
  return sync_method<Frame>(env, info, 0,
                            [](Call& call, Frame& self) { return js_string(call.env, cached(self).info.name); });
}

napi_value frame_is_detached(napi_env env, napi_callback_info info) {
  return sync_method<Frame>(env, info, 0,
                            [](Call& call, Frame& self) { return js_boolean(call.env, cached(self).detached); });
}

napi_value frame_is_main_frame(napi_env env, napi_callback_info info) {
  return sync_method<Frame>(env, info, 0,
                            [](Call& call, Frame& self) { return js_boolean(call.env, self.is_main_frame()); });
}

napi_value frame_page(napi_env env, napi_callback_info info) {
  return sync_method<Frame>(env, info, 0, [](Call& call, Frame& self) { return page_to_js(call.env, self.page()); });
}

napi_value frame_parent_frame(napi_env env, napi_callback_info info) {
  return sync_method<Frame>(env, info, 0, [](Call& call, Frame& self) {
    std::optional<Frame> parent;
    {
      FrameCache& cache = *self.page().frame_cache();
      std::lock_guard lock(cache.mutex);
      auto it = cache.frames.find(self.frame_id());
      if (it != cache.frames.end() && it->second.info.parent_frame_id) {
        // The parent's shared id when the cache holds it, else a copy of the text.
        auto parent_id = *it->second.info.parent_frame_id;
        auto at = cache.frames.find(parent_id);
        FrameCache::Id id = at != cache.frames.end() && at->second.id ? at->second.id
                                                                      : std::make_shared<const std::string>(parent_id);
        parent.emplace(self.page(), std::move(id));
      }
    }
    return frame_to_js(call.env, std::move(parent));
  });
}

napi_value frame_child_frames(napi_env env, napi_callback_info info) {
  return sync_method<Frame>(env, info, 0, [](Call& call, Frame& self) {
    std::vector<Frame> children;
    {
      FrameCache& cache = *self.page().frame_cache();
      std::lock_guard lock(cache.mutex);
      for (const auto& id : cache.order) {
        auto it = cache.frames.find(*id);
        if (it == cache.frames.end() || it->second.detached) continue;
        const auto& parent = it->second.info.parent_frame_id;
        if (parent && *parent == self.frame_id()) children.emplace_back(self.page(), id);
      }
    }
    return frames_to_js(call.env, std::move(children));
  });
}

// ---- builders ----------------------------------------------------------------------------

Locator start_part(const Frame& self, std::string_view part) { return self.locator(part); }

// Only a string: no LocatorRef.
napi_value frame_locator(napi_env env, napi_callback_info info) {
  return sync_method<Frame>(env, info, 2, [](Call& call, Frame& self) -> JsResult<napi_value> {
    auto selector = read_string(call.env, call.arg(0));
    if (!selector) return std::unexpected(std::move(selector.error()));
    auto options = read_optional_filter_options(call.env, call.arg(1));
    if (!options) return std::unexpected(std::move(options.error()));
    if (!*options) return locator_to_js(call.env, self.locator(*selector));
    return locator_to_js(call.env, self.locator(*selector, to_core_filter(std::move(**options), true)));
  });
}

napi_value frame_frame_locator(napi_env env, napi_callback_info info) {
  return sync_method<Frame>(env, info, 1, [](Call& call, Frame& self) -> JsResult<napi_value> {
    auto selector = read_string(call.env, call.arg(0));
    if (!selector) return std::unexpected(std::move(selector.error()));
    return frame_locator_to_js(call.env, FrameLocator(std::move(*selector), self));
  });
}

using FrameGetBy = GetByMethods<Frame, start_part>;

std::vector<PropertyRecord> frame_records() {
  std::vector<PropertyRecord> records = {
      method("childFrames", frame_child_frames),
      method("frameLocator", frame_frame_locator),
      method("isDetached", frame_is_detached),
      method("isMainFrame", frame_is_main_frame),
      method("locator", frame_locator),
      method("name", frame_name),
      method("page", frame_page),
      method("parentFrame", frame_parent_frame),
      method("url", frame_url),
  };
  for (auto& record : FrameGetBy::records()) records.push_back(std::move(record));
  return records;
}

const ClassDeclaration<Frame> frame_class("Frame", frame_records());

}  // namespace

JsResult<napi_value> frame_to_js(napi_env env, Frame frame) { return to_js(env, std::move(frame)); }

JsResult<napi_value> frame_to_js(napi_env env, std::optional<Frame> frame) {
  if (!frame) return js_null(env);
  return frame_to_js(env, std::move(*frame));
}

JsResult<napi_value> frames_to_js(napi_env env, std::vector<Frame> frames) {
  napi_value array = nullptr;
  if (auto s = napi_create_array_with_length(env, frames.size(), &array); s != napi_ok)
    return fail(s, "Failed to create napi Array");
  for (uint32_t i = 0; i < frames.size(); ++i) {
    auto instance = frame_to_js(env, std::move(frames[i]));
    if (!instance) return instance;
    if (auto s = napi_set_element(env, array, i, *instance); s != napi_ok)
      return fail(s, fmt::format("Failed to set element with index `{}`", i));
  }
  return array;
}

}  // namespace kestrune::binding
