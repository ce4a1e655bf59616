// The JavaScript class Video: the recorded video of one page. Each method
// waits, without a limit, until the page has ended and the file is finished.
#include <node_api.h>

#include <functional>
#include <string>

#include "binding/call.hpp"
#include "binding/registry.hpp"
#include "binding/values.hpp"
#include "classes.hpp"
#include "recording/video.hpp"

namespace kestrune::binding {

namespace {

// The first lambda prepares the work, the returned closure starts the task, and the last lambda
// turns the finished path into a JavaScript string.
napi_value video_path(napi_env env, napi_callback_info info) {
  return async_method<Video>(
      env, info, 0,
      [](Call&, std::shared_ptr<Video> self) -> JsResult<std::function<rt::Task<Result<std::string>>()>> {
        // The closure holds its own copy of the Video, so it does not depend on the wrapped object
        // staying alive while the page is still running.
        return [video = *self]() { return video.path(); };
      },
      [](napi_env env, std::string path) { return js_string(env, path); });
}

napi_value video_save_as(napi_env env, napi_callback_info info) {
  return async_method<Video>(
      env, info, 1,
      [](Call& call, std::shared_ptr<Video> self) -> JsResult<std::function<rt::Task<Result<void>>()>> {
        // The path is read here, while the call and its arguments are at hand; the closure
        // returned below gets plain C++ data and no JavaScript value. A failed read returns before
        // any task exists.
        auto target = read_string(call.env, call.arg(0));
        if (!target) return std::unexpected(std::move(target.error()));
        return [video = *self, target = std::move(*target)]() { return video.save_as(target); };
      },
      [](napi_env env) { return js_undefined(env); });
}

napi_value video_delete(napi_env env, napi_callback_info info) {
  return async_method<Video>(
      env, info, 0,
      [](Call&, std::shared_ptr<Video> self) -> JsResult<std::function<rt::Task<Result<void>>()>> {
        // The JavaScript name is delete, a reserved word in C++, hence the different name of the
        // method called here.
        return [video = *self]() { return video.delete_file(); };
      },
      [](napi_env env) { return js_undefined(env); });
}

const ClassDeclaration<Video> video_class("Video", {
                                                      method("delete", video_delete),
                                                      method("path", video_path),
                                                      method("saveAs", video_save_as),
                                                  });

}  // namespace

// A null pointer becomes JavaScript null. Otherwise the wrapper gets a copy of the Video, since
// the caller shares it only as const.
JsResult<napi_value> video_to_js(napi_env env, const std::shared_ptr<const Video>& video) {
  if (!video) return js_null(env);
  return to_js(env, Video(*video));
}

}  // namespace kestrune::binding
