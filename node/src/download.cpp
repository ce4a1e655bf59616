// The JavaScript class Download: one file download a page started.
#include <node_api.h>

#include <functional>
#include <string>

#include "binding/call.hpp"
#include "binding/registry.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "events/download.hpp"
#include "util/text.hpp"

namespace kestrune::binding {

namespace {

// Gives script access to a download through a record that holds it by shared pointer. The URL,
// suggested filename and page are read synchronously; path, failure, save, delete and cancel
// return bodies that start tasks. Each body captures the download itself, not the record, so a
// running operation does not depend on the JavaScript object. Failure and cancel go through small
// coroutines of their own, because they must look at the download's state before they can answer.
struct DownloadRecord {
  std::shared_ptr<Download> download;
};

using DownloadBody = std::function<rt::Task<Result<void>>()>;

napi_value download_url(napi_env env, napi_callback_info info) {
  return sync_method<DownloadRecord>(env, info, 0, [](Call& call, DownloadRecord& self) {
    return js_string(call.env, self.download->url());
  });
}

napi_value download_suggested_filename(napi_env env, napi_callback_info info) {
  return sync_method<DownloadRecord>(env, info, 0, [](Call& call, DownloadRecord& self) {
    return js_string(call.env, self.download->suggested_filename());
  });
}

napi_value download_page(napi_env env, napi_callback_info info) {
  return sync_method<DownloadRecord>(env, info, 0, [](Call& call, DownloadRecord& self) -> JsResult<napi_value> {
    // The page is held weakly. A page that is gone is an error here, whereas Dialog's page method
    // answers null.
    auto state = self.download->page().lock();
    if (!state) return fail(napi_generic_failure, "download's owning page has been closed");
    return page_to_js(call.env, Page::of_state(std::move(state)));
  });
}

// The path passes through text::lossy_utf8 before it becomes a JavaScript string, since a file
// name need not be valid UTF-8.
napi_value download_path(napi_env env, napi_callback_info info) {
  return async_method<DownloadRecord>(
      env, info, 0,
      [](Call&, std::shared_ptr<DownloadRecord> self) -> JsResult<std::function<rt::Task<Result<std::string>>()>> {
        return [download = self->download]() { return download->path(); };
      },
      [](napi_env env, std::string path) { return js_string(env, text::lossy_utf8(path)); });
}

// The failure text, or none for a finished download (or one whose end will never come).
rt::Task<Result<std::optional<std::string>>> download_failure_text(std::shared_ptr<Download> download) {
  // Suspends until the download has reached its end, so the kind tested next is final.
  auto state = co_await download->wait_for_terminal_state();
  // A failure is an ordinary value, not an error: both exits of this coroutine are successes, and
  // script gets either the text or null.
  if (state.kind == DownloadState::Kind::Failed) co_return std::optional<std::string>(std::move(state.text));
  co_return std::optional<std::string>();
}

napi_value download_failure(napi_env env, napi_callback_info info) {
  return async_method<DownloadRecord>(
      env, info, 0,
      [](Call&, std::shared_ptr<DownloadRecord> self)
          -> JsResult<std::function<rt::Task<Result<std::optional<std::string>>>()>> {
        // The coroutine takes the pointer by value, so its own frame keeps the download alive
        // through the wait, even if this closure is gone by then.
        return [download = self->download]() { return download_failure_text(download); };
      },
      [](napi_env env, std::optional<std::string> failure) {
        return failure ? js_string(env, *failure) : js_null(env);
      });
}

napi_value download_save_as(napi_env env, napi_callback_info info) {
  return async_method<DownloadRecord>(
      env, info, 1,
      [](Call& call, std::shared_ptr<DownloadRecord> self) -> JsResult<DownloadBody> {
        // The target is required and is read before a body exists, so a bad argument ends the call
        // without touching the download.
        auto target = read_string(call.env, call.arg(0));
        if (!target) return std::unexpected(std::move(target.error()));
        return [download = self->download, target = std::move(*target)]() { return download->save_as(target); };
      },
      js_undefined);
}

napi_value download_delete(napi_env env, napi_callback_info info) {
  return async_method<DownloadRecord>(
      env, info, 0,
      [](Call&, std::shared_ptr<DownloadRecord> self) -> JsResult<DownloadBody> {
        return [download = self->download]() { return download->delete_file(); };
      },
      js_undefined);
}

rt::Task<Result<void>> cancel_download(std::shared_ptr<Download> download) {
  // cancel() returns something that can be tested and called. An empty one means there is nothing
  // to cancel, which counts as success, so cancelling at such a time does no harm.
  if (!download->cancel()) co_return Result<void>{};
  // Asks for the callable again and starts it with the second pair of parentheses. A temporary
  // lives to the end of the full expression, so it outlasts the await.
  co_return co_await download->cancel()();
}

napi_value download_cancel(napi_env env, napi_callback_info info) {
  return async_method<DownloadRecord>(
      env, info, 0,
      [](Call&, std::shared_ptr<DownloadRecord> self) -> JsResult<DownloadBody> {
        return [download = self->download]() { return cancel_download(download); };
      },
      js_undefined);
}

const ClassDeclaration<DownloadRecord> download_class("Download", {
                                                                      method("cancel", download_cancel),
                                                                      method("delete", download_delete),
                                                                      method("failure", download_failure),
                                                                      method("page", download_page),
                                                                      method("path", download_path),
                                                                      method("saveAs", download_save_as),
                                                                      method("suggestedFilename",
                                                                             download_suggested_filename),
                                                                      method("url", download_url),
                                                                  });

}  // namespace

// Moves the caller's reference into a new record; records made from the same pointer share one
// download and its state.
JsResult<napi_value> download_to_js(napi_env env, std::shared_ptr<Download> download) {
  return to_js(env, DownloadRecord{std::move(download)});
}

}  // namespace kestrune::binding
