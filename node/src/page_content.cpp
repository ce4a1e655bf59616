// Page content: replacing the document, its Markdown, the text snapshots for tools, and
// removing highlights.
#include <node_api.h>

#include <functional>
#include <string>

#include "action_args.hpp"
#include "binding/call.hpp"
#include "binding/options.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "page_members.hpp"
#include "recording/text_snapshot.hpp"

namespace kestrune::binding {

namespace {

// Hides the engine's highlight and stops a running locator picker; does nothing in a page
// without either.
constexpr std::string_view kHideHighlightScript =
    "(function(){ var i = window.__zq && window.__zq._injected; if (i && i.hideHighlight) i.hideHighlight(); "
    "if (window.__zqPickerCancel) window.__zqPickerCancel(); })()";

// The helpers come back as the text of a script expression; the method call is appended to it and
// the whole is evaluated in the page. They must be ensured first, and if that fails nothing is
// evaluated.
rt::Task<Result<std::string>> page_markdown_text(Page page) {
  auto helpers = co_await ensure_mcp_helpers(page.backend());
  if (!helpers) co_return std::unexpected(std::move(helpers.error()));
  co_return co_await evaluate_string(page.backend(), *helpers + ".extractMarkdown()");
}

// Drops the script's value and passes on only a failure to evaluate it.
rt::Task<Result<void>> hide_page_highlight(Page page) {
  auto done = co_await page.backend().evaluate(std::string(kHideHighlightScript));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return Result<void>();
}

// Without a depth, or with a negative one, the tree has no depth limit.
AiSnapshotOptions snapshot_options(std::optional<SnapshotForAiOptions> options) {
  AiSnapshotOptions core;
  if (!options) return core;
  // A depth of 0 passes this check and is handed on as a real limit, while -1 is ignored just like
  // a missing depth.
  if (options->depth && *options->depth >= 0) core.depth = options->depth;
  core.track = std::move(options->track);
  return core;
}

// Builds the object with `full`, `incremental` and `refMap`. Any failing step ends the conversion
// with its error, so a half-filled object is not returned.
JsResult<napi_value> snapshot_to_js(napi_env env, AiSnapshot snapshot) {
  napi_value object = nullptr;
  if (auto s = napi_create_object(env, &object); s != napi_ok) return fail(s, "Failed to create napi Object");
  // Takes the value still wrapped in its result, so a conversion can be passed in directly; a
  // failed one returns its error before the property is defined.
  auto set = [&](napi_value target, std::string_view key, JsResult<napi_value> value) -> JsResult<void> {
    if (!value) return std::unexpected(std::move(value.error()));
    return define_own_property(env, target, key, *value);
  };
  if (auto r = set(object, "full", js_string(env, snapshot.full)); !r) return std::unexpected(std::move(r.error()));
  // Without an incremental part the property is missing from the object, not set to undefined.
  if (snapshot.incremental) {
    if (auto r = set(object, "incremental", js_string(env, *snapshot.incremental)); !r)
      return std::unexpected(std::move(r.error()));
  }
  napi_value refs = nullptr;
  if (auto s = napi_create_object(env, &refs); s != napi_ok) return fail(s, "Failed to create napi Object");
  // The map keeps its keys in ascending byte order, the order the object shows.
  for (const auto& [key, id] : snapshot.ref_map) {
    if (auto r = set(refs, key, js_number(env, static_cast<double>(id))); !r)
      return std::unexpected(std::move(r.error()));
  }
  // Set even when the map is empty, so callers find an object under `refMap` in each snapshot.
  if (auto r = set(object, "refMap", refs); !r) return std::unexpected(std::move(r.error()));
  return object;
}

// The shared body of the two snapshot methods. Both read the same options and build the same
// snapshot; only `convert`, which shapes the finished snapshot for JavaScript, differs.
template <class Convert>
napi_value snapshot_method(napi_env env, napi_callback_info info, Convert convert) {
  return async_method<PageRecord>(
      env, info, 1,
      [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<Factory<AiSnapshot>> {
        auto options = read_optional_record<SnapshotForAiOptions>(call.env, call.arg(0));
        if (!options) return std::unexpected(std::move(options.error()));
        return [page = self->page, core = snapshot_options(std::move(*options))]() {
          return build_ai_snapshot(page, core);
        };
      },
      std::move(convert));
}

}  // namespace

// Replaces the page's document with the given HTML. The text is copied out of JavaScript before
// the task is made, and the promise resolves to undefined.
napi_value page_set_content(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 1,
      [](Call& call, std::shared_ptr<PageRecord> self) -> JsResult<Factory<void>> {
        auto html = read_string(call.env, call.arg(0));
        if (!html) return std::unexpected(std::move(html.error()));
        return [page = self->page, html = std::move(*html)]() { return page.set_content(html); };
      },
      [](napi_env env) { return js_undefined(env); });
}

napi_value page_markdown(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 0,
      [](Call&, std::shared_ptr<PageRecord> self) -> JsResult<Factory<std::string>> {
        return [page = self->page]() { return page_markdown_text(page); };
      },
      text_to_js);
}

// Gives just the full text. It still accepts depth and track, as the options are read by the
// shared method, but the incremental text and the reference map are dropped.
napi_value page_aria_snapshot(napi_env env, napi_callback_info info) {
  return snapshot_method(env, info, [](napi_env env, AiSnapshot snapshot) { return js_string(env, snapshot.full); });
}

// Gives the whole snapshot as an object, references included.
napi_value page_snapshot_for_ai(napi_env env, napi_callback_info info) {
  return snapshot_method(env, info, snapshot_to_js);
}

// Takes no arguments, so the only errors of its own come from evaluating the script in the page.
napi_value page_hide_highlight(napi_env env, napi_callback_info info) {
  return async_method<PageRecord>(
      env, info, 0,
      [](Call&, std::shared_ptr<PageRecord> self) -> JsResult<Factory<void>> {
        return [page = self->page]() { return hide_page_highlight(page); };
      },
      [](napi_env env) { return js_undefined(env); });
}

}  // namespace kestrune::binding
