#pragma once
// The native records of the browser-facing JavaScript classes and the makers of their
// instances, shared by the files of the classes that hand each other out.
#include <node_api.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "binding/ended_target.hpp"
#include "binding/js_error.hpp"
#include "browser/browser.hpp"
#include "browser/browser_context.hpp"
#include "page/disposable.hpp"
#include "page/element_handle.hpp"
#include "page/js_handle.hpp"
#include "page/frame.hpp"
#include "page/locator.hpp"
#include "page/page.hpp"

namespace kestrune {
struct Dialog;
struct FileChooser;
class ConsoleMessage;
class Download;
struct WebError;
class Response;
class Request;
class Video;
class WebSocket;
}  // namespace kestrune

namespace kestrune::binding {

// The routes an instance registered with a function as URL matcher: the predicate made for
// the call and a reference to the function, so that `unroute` with the same function finds
// them. Made, walked, released and dropped on the JavaScript thread.
class RouteRegistry {
 public:
  explicit RouteRegistry(napi_env env) : env_(env) {}
  ~RouteRegistry();
  RouteRegistry(const RouteRegistry&) = delete;
  RouteRegistry& operator=(const RouteRegistry&) = delete;

  void add(UrlMatcher::Predicate predicate, napi_ref function);
  // Takes out the entries whose function is strictly equal to `function`.
  JsResult<std::vector<UrlMatcher::Predicate>> take(napi_value function);
  // Lets go of the entry of one registration (its route was disposed of), or of all (every
  // route went); what they referenced may be collected.
  void release(const UrlMatcher::Predicate& predicate);
  void clear();

 private:
  struct Entry {
    UrlMatcher::Predicate predicate;
    napi_ref function = nullptr;
  };
  napi_env env_;
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

struct BrowserContextRecord {
  BrowserContext context;
  std::shared_ptr<RouteRegistry> routes;
};

struct PageRecord {
  Page page;
  std::shared_ptr<RouteRegistry> routes;
};
inline std::optional<CoreError> ended_error(const PageRecord& record) { return ended_error(record.page); }

// New instances, each around a new record (a new, empty route registry for contexts and pages).
JsResult<napi_value> browser_to_js(napi_env env, Browser browser);
JsResult<napi_value> context_to_js(napi_env env, BrowserContext context);
JsResult<napi_value> page_to_js(napi_env env, Page page);
JsResult<napi_value> pages_to_js(napi_env env, std::vector<Page> pages);
// `null` for no response.
JsResult<napi_value> response_to_js(napi_env env, std::shared_ptr<Response> response, std::optional<Page> page);
JsResult<napi_value> web_error_to_js(napi_env env, std::shared_ptr<WebError> error);
// A new Error of the page error's message, its name set (also when empty) and its stack
// replaced when one is given.
JsResult<napi_value> make_js_error(napi_env env, const WebError& error);
JsResult<napi_value> download_to_js(napi_env env, std::shared_ptr<Download> download);
JsResult<napi_value> dialog_to_js(napi_env env, std::shared_ptr<Dialog> dialog);
JsResult<napi_value> file_chooser_to_js(napi_env env, std::shared_ptr<FileChooser> chooser);
JsResult<napi_value> console_message_to_js(napi_env env, std::shared_ptr<ConsoleMessage> message);
JsResult<napi_value> disposable_to_js(napi_env env, Disposable disposable);
// A new Video instance over the page's video, or null when the page has none.
JsResult<napi_value> video_to_js(napi_env env, const std::shared_ptr<const Video>& video);
// A new instance for every call, also for the same frame.
JsResult<napi_value> frame_to_js(napi_env env, Frame frame);
// `null` for no frame.
JsResult<napi_value> frame_to_js(napi_env env, std::optional<Frame> frame);
JsResult<napi_value> frames_to_js(napi_env env, std::vector<Frame> frames);
JsResult<napi_value> locator_to_js(napi_env env, Locator locator);
JsResult<napi_value> element_handle_to_js(napi_env env, ElementHandle handle);
JsResult<napi_value> element_handles_to_js(napi_env env, std::vector<ElementHandle> handles);
// Whatever the value is, an element included.
JsResult<napi_value> js_handle_to_js(napi_env env, JSHandle handle);
// A new WebSocket instance over the page's socket record.
JsResult<napi_value> websocket_to_js(napi_env env, std::shared_ptr<WebSocket> socket);
JsResult<napi_value> frame_locator_to_js(napi_env env, FrameLocator frame_locator);
// A new Route holding `route` until its first decision.
JsResult<napi_value> route_to_js(napi_env env, Route route);
// `null` for no request. `page` is the page whose frames `frame` searches.
JsResult<napi_value> request_to_js(napi_env env, std::shared_ptr<Request> request, std::optional<Page> page);
// A new request record of the intercepted request (no page, no timing, no response).
JsResult<napi_value> route_request_to_js(napi_env env, const Route::Request& request);
// The page's frame of that id, compared byte for byte; none without page or id.
std::optional<Frame> find_frame_by_id(const std::optional<Page>& page, const std::optional<std::string>& frame_id);
// A new array of {name, value} objects in list order.
JsResult<napi_value> header_pairs_to_js(napi_env env, const HeaderList& headers);

}  // namespace kestrune::binding
