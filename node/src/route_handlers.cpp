// Route handlers of contexts and pages: JavaScript functions called for the requests whose
// URL matches, deciding through the Route they receive; the registry of predicate routes;
// and the route members that contexts and pages share.
#include "route_handlers.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "binding/call.hpp"
#include "binding/js_callback.hpp"
#include "binding/options.hpp"
#include "binding/values.hpp"
#include "network/har.hpp"
#include "util/text.hpp"

namespace kestrune::binding {

namespace {

// Hands the route to the JavaScript handler. Only a throw or a rejection decides here (the
// request goes on); otherwise the Route the handler got decides, now or later.
void call_handler(const std::shared_ptr<JsCallback>& handler, const Route& route) {
  // By-value captures of a lambda are const, so the copy sits behind a shared pointer that the
  // reply can empty. It is kept beside the one given to JavaScript because a throw must still be
  // able to continue the request.
  auto held = std::make_shared<std::optional<Route>>(route);
  JsCallback::MakeArgs make_args = [route](napi_env env) -> JsResult<std::vector<napi_value>> {
    auto instance = route_to_js(env, route);
    if (!instance) return std::unexpected(std::move(instance.error()));
    return std::vector<napi_value>{*instance};
  };
  JsCallback::Reply reply = [held](napi_env, napi_value, napi_value exception) {
    // The copy is released on every reply, also when the handler succeeded, so that it does not
    // hold on to the route once the handler has returned.
    auto kept = std::exchange(*held, std::nullopt);
    // awaited() is asked because a handler may decide first and throw afterwards. If it calls
    // abort() and then throws, the request must not be continued on top of that.
    if (exception != nullptr && kept && kept->awaited()) kept->continue_request();
  };
  // When the function is gone the route is dropped here, which lets the request go on.
  handler->call_with_reply(std::move(make_args), std::move(reply), /*report_throw=*/true);
}

// Builds `new URL(url)` through the global constructor, which is looked up anew on each call, so a
// page of script that replaces the global URL also changes what predicates receive.
JsResult<napi_value> url_object(napi_env env, const std::string& url) {
  napi_value global = nullptr;
  if (auto s = napi_get_global(env, &global); s != napi_ok) return fail(s, "Get global object from Env failed");
  napi_value constructor = nullptr;
  if (auto s = napi_get_named_property(env, global, "URL", &constructor); s != napi_ok)
    return fail(s, "Failed to get the URL constructor");
  auto text = js_string(env, url);
  if (!text) return text;
  napi_value object = nullptr;
  if (auto s = napi_new_instance(env, constructor, 1, &*text, &object); s != napi_ok)
    return fail(s, "Failed to create a URL");
  return object;
}

// Asks the predicate; only a boolean true hands the route to the handler.
void ask_predicate(const std::shared_ptr<JsCallback>& predicate, const std::shared_ptr<JsCallback>& handler,
                   const Route& route) {
  auto held = std::make_shared<std::optional<Route>>(route);
  // Only the URL string is captured, and the object is built when an env is available. The
  // predicate never receives the route itself, so it can answer but not decide.
  JsCallback::MakeArgs make_args = [url = route.request().url](napi_env env) -> JsResult<std::vector<napi_value>> {
    auto object = url_object(env, url);
    if (!object) return std::unexpected(std::move(object.error()));
    return std::vector<napi_value>{*object};
  };
  JsCallback::Reply reply = [held, handler](napi_env env, napi_value value, napi_value exception) {
    auto kept = std::exchange(*held, std::nullopt);
    if (!kept) return;
    bool matched = false;
    napi_valuetype type = napi_undefined;
    // The type starts as undefined and `matched` as false, so an exception, a missing value or a
    // failed type check all count as no match. The answer is not coerced: 1 or "yes" does not
    // match either.
    if (exception == nullptr && value != nullptr && napi_typeof(env, value, &type) == napi_ok && type == napi_boolean)
      napi_get_value_bool(env, value, &matched);
    // The route passes from one callback to the next here: call_handler makes its own held copy,
    // and this one ends with the reply.
    if (matched) call_handler(handler, *kept);
    else kept->continue_request();
  };
  predicate->call_with_reply(std::move(make_args), std::move(reply));
}

}  // namespace

// Turns the JavaScript number into a count that fits 32 bits. An absent value stays absent. NaN,
// zero and negatives give 0, fractions are cut off (2.9 gives 2), and 1e10 or infinity gives
// 4294967295. The range tests must come before the cast, since casting a double that does not fit
// is undefined behaviour.
std::optional<std::uint32_t> route_uses(std::optional<double> times) {
  if (!times) return std::nullopt;
  double t = *times;
  if (std::isnan(t) || t <= 0) return 0;
  if (t >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(t);
}

// Globs and patterns are matched by the core, so their handler is called directly and nothing has
// to be released later. A function can only run in JavaScript, so it is wrapped in a handler that
// asks it first, and it is recorded in the registry so that unroute can find it by identity.
JsResult<JsRoute> make_js_route(napi_env env, const UrlMatcherArg& matcher, napi_value handler_fn,
                                const std::shared_ptr<RouteRegistry>& registry) {
  auto handler = JsCallback::create(env, handler_fn, "route handler");
  if (!handler) return std::unexpected(std::move(handler.error()));
  if (const auto* glob = std::get_if<std::string>(&matcher)) {
    RouteHandler direct = [handler = *handler](Route route) { call_handler(handler, route); };
    return JsRoute{*glob, std::move(direct), std::nullopt};
  }
  if (const auto* pattern = std::get_if<JsRegExpLike>(&matcher)) {
    RouteHandler direct = [handler = *handler](Route route) { call_handler(handler, route); };
    return JsRoute{*pattern, std::move(direct), std::nullopt};
  }
  // Relies on the two checks above having ruled out the other alternatives. If the variant gains
  // another kind, it needs its own branch, or std::get throws.
  napi_value function = std::get<JsFunction>(matcher).value;
  auto predicate = JsCallback::create(env, function, "route URL predicate");
  if (!predicate) return std::unexpected(std::move(predicate.error()));
  // This strong reference is separate from the JsCallback. It keeps the function comparable for
  // RouteRegistry::take, and the registry owns it from add() on.
  napi_ref reference = nullptr;
  if (auto s = napi_create_reference(env, function, 1, &reference); s != napi_ok)
    return fail(s, "Create reference failed");
  // Matches every URL: the function decides once the route is picked.
  UrlMatcher::Predicate every{std::make_shared<const UrlPredicateFn>([](std::string_view) { return true; })};
  registry->add(every, reference);
  RouteHandler asking = [predicate = *predicate, handler = *handler](Route route) {
    ask_predicate(predicate, handler, route);
  };
  // The release data lets the route's disposal drop the registry entry; direct routes carry none.
  return JsRoute{every, std::move(asking), PredicateRelease{*predicate, registry, every}};
}

// A glob or a pattern yields exactly one matcher. A function yields one for each time it was
// registered, and those entries leave the registry at once. A function that was never registered
// gives an empty list, and unroute then succeeds without doing anything.
JsResult<std::vector<UrlMatcherTaskArg>> unroute_matchers(napi_env env, const UrlMatcherArg& matcher,
                                                          RouteRegistry& registry) {
  if (const auto* glob = std::get_if<std::string>(&matcher)) return std::vector<UrlMatcherTaskArg>{*glob};
  if (const auto* pattern = std::get_if<JsRegExpLike>(&matcher)) return std::vector<UrlMatcherTaskArg>{*pattern};
  auto taken = registry.take(std::get<JsFunction>(matcher).value);
  if (!taken) return std::unexpected(std::move(taken.error()));
  std::vector<UrlMatcherTaskArg> out;
  for (auto& predicate : *taken) out.emplace_back(std::move(predicate));
  return out;
}

// The registry owns the references still listed, and each must be deleted exactly once. Entries
// that take() or release() removed are no longer here.
RouteRegistry::~RouteRegistry() {
  for (auto& entry : entries_) napi_delete_reference(env_, entry.function);
}

void RouteRegistry::add(UrlMatcher::Predicate predicate, napi_ref function) {
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{std::move(predicate), function});
}

// Removes the entries whose function is strictly equal to the given one and returns their
// predicates in order of registration. With entries f, g, f, taking f returns two predicates and
// leaves g.
JsResult<std::vector<UrlMatcher::Predicate>> RouteRegistry::take(napi_value function) {
  std::lock_guard lock(mutex_);
  std::vector<UrlMatcher::Predicate> out;
  for (auto it = entries_.begin(); it != entries_.end();) {
    napi_value registered = nullptr;
    if (auto s = napi_get_reference_value(env_, it->function, &registered); s != napi_ok)
      return fail(s, "Get reference value failed");
    bool same = false;
    // A reference whose value is gone yields null. Such an entry cannot equal anything, so it is
    // stepped over.
    if (registered != nullptr) {
      if (auto s = napi_strict_equals(env_, registered, function, &same); s != napi_ok) return fail(s, "");
    }
    if (!same) {
      ++it;
      continue;
    }
    napi_delete_reference(env_, it->function);
    out.push_back(std::move(it->predicate));
    // erase() returns the entry after the removed one, so the iterator advances by hand only in
    // the branch for entries that are kept.
    it = entries_.erase(it);
  }
  return out;
}

// Compares the shared test pointer, so exactly the registration made with it goes, even if the
// same function was registered again. If unroute took the entry earlier, nothing matches and no
// reference is deleted twice.
void RouteRegistry::release(const UrlMatcher::Predicate& predicate) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& entry) {
    if (entry.predicate.test != predicate.test) return false;
    napi_delete_reference(env_, entry.function);
    return true;
  });
}

void RouteRegistry::clear() {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) napi_delete_reference(env_, entry.function);
  // Must follow the loop: entries left in the list would have their references deleted again by
  // the destructor.
  entries_.clear();
}

namespace {

// Where routes go: every page of a context, or one page.
using RouteOwner = std::variant<BrowserContext, Page>;

// These overloads let the member templates below serve both record types. They copy the handle, so
// a task does not depend on the record.
RouteOwner owner_of(const BrowserContextRecord& record) { return record.context; }
RouteOwner owner_of(const PageRecord& record) { return record.page; }

// Reports success once the interception call has completed; its result is not looked at.
rt::Task<Result<void>> remove_page_routes(Page page, UrlMatcher matcher) {
  co_await page.backend().disable_interception(std::move(matcher));
  co_return Result<void>{};
}

rt::Task<Result<void>> remove_routes(RouteOwner owner, UrlMatcher matcher) {
  if (auto* context = std::get_if<BrowserContext>(&owner)) co_return co_await context->unroute(std::move(matcher));
  co_return co_await remove_page_routes(std::get<Page>(owner), std::move(matcher));
}

// A page's route; its Disposable removes every route of the page with an equal matcher.
rt::Task<Result<Disposable>> add_page_route(Page page, UrlMatcher matcher, RouteHandler handler,
                                            std::optional<std::uint32_t> times) {
  // The matcher is moved into the backend below, so the copy for the undo step has to be made
  // first.
  UrlMatcher kept = matcher;
  auto added = co_await page.backend().enable_interception(std::move(matcher), std::move(handler), times);
  if (!added) co_return std::unexpected(std::move(added.error()));
  Disposable::Action undo = [page, kept]() { return remove_page_routes(page, kept); };
  co_return Disposable(std::move(undo));
}

rt::Task<Result<Disposable>> add_route(RouteOwner owner, UrlMatcher matcher, RouteHandler handler,
                                       std::optional<std::uint32_t> times) {
  if (auto* context = std::get_if<BrowserContext>(&owner))
    co_return co_await context->route(std::move(matcher), std::move(handler), times);
  co_return co_await add_page_route(std::get<Page>(owner), std::move(matcher), std::move(handler), times);
}

void forget_predicate(const PredicateRelease& release) {
  // Deleting a Node-API reference has to happen on the JavaScript thread, while the tasks that
  // call this are coroutines without an env. The work is therefore posted. The registry is held
  // weakly, so a pending release does not keep it alive, and nothing happens if it is gone by
  // then.
  std::function<void(napi_env)> forget = [registry = release.registry, predicate = release.predicate](napi_env) {
    if (auto held = registry.lock()) held->release(predicate);
  };
  release.poster->post(std::move(forget));
}

// Undoes the route, then lets go of its predicate's registry entry.
rt::Task<Result<void>> dispose_predicate_route(Disposable route, PredicateRelease release) {
  auto undone = co_await route.dispose();
  // If the undo fails, the registry entry stays, so the route can still be removed by passing the
  // function to unroute.
  if (!undone) co_return undone;
  forget_predicate(release);
  co_return Result<void>{};
}

// Registers the route and returns the Disposable that undoes it. For a glob or a pattern that is
// the one from add_route. For a predicate it is wrapped, so that disposing also clears the
// registry entry.
rt::Task<Result<Disposable>> route_task(RouteOwner owner, JsRoute route, std::optional<std::uint32_t> times) {
  auto matcher = to_core_url_matcher(std::move(route.matcher));
  if (!matcher) co_return std::unexpected(std::move(matcher.error()));
  auto added = co_await add_route(std::move(owner), std::move(*matcher), std::move(route.handler), times);
  if (!route.release) co_return added;
  if (!added) {
    forget_predicate(*route.release);  // nothing was registered
    co_return added;
  }
  Disposable::Action undo = [inner = std::move(*added), release = std::move(*route.release)]() {
    // Both values are copied on each call, not moved, so the action keeps its captures and can be
    // called again; a second release then finds no entry.
    return dispose_predicate_route(inner, release);
  };
  co_return Disposable(std::move(undo));
}

// Removes the matchers one after another and stops at the first failure, which becomes the result.
// `owner` is copied for each step because the next round needs it again.
rt::Task<Result<void>> unroute_task(RouteOwner owner, std::vector<UrlMatcherTaskArg> args) {
  for (auto& arg : args) {
    auto matcher = to_core_url_matcher(std::move(arg));
    if (!matcher) co_return std::unexpected(std::move(matcher.error()));
    auto removed = co_await remove_routes(owner, std::move(*matcher));
    if (!removed) co_return removed;
  }
  co_return Result<void>{};
}

using Outcome = std::expected<void, BindingError>;

rt::Task<Outcome> route_from_har_task(RouteOwner owner, std::string path, std::optional<nlohmann::json> options) {
  // A closed context refuses before its options or file are looked at.
  if (auto* context = std::get_if<BrowserContext>(&owner)) {
    if (auto closed = co_await context->closed_error()) co_return std::unexpected(js_error_from_core(*closed));
  }
  std::optional<UrlMatcher> matcher;
  HarNotFound not_found = HarNotFound::Abort;
  // Options that are not an object are ignored, and so are a `url` or `notFound` that is not a
  // string. Without them, every URL is matched and a request not found is aborted.
  if (options && options->is_object()) {
    if (auto url = options->find("url"); url != options->end() && url->is_string()) {
      auto glob = url_glob_matcher(url->get<std::string>());
      if (!glob) co_return std::unexpected(BindingError(napi_generic_failure, glob.error().text()));
      matcher = std::move(*glob);
    }
    if (auto nf = options->find("notFound"); nf != options->end() && nf->is_string()) {
      const auto& text = nf->get_ref<const std::string&>();
      // Only the two exact spellings are accepted. "abort" already is the default and needs no
      // assignment; "Fallback" with a capital is an error.
      if (text == "fallback") not_found = HarNotFound::Fallback;
      else if (text != "abort")
        co_return std::unexpected(BindingError(
            napi_generic_failure,
            fmt::format("routeFromHAR: invalid notFound {} (expected 'abort' or 'fallback')", text::quoted(text))));
    }
  }
  // Reading the file blocks, so it runs through spawn_blocking and does not hold up the other
  // tasks. The lambda owns copies of its inputs.
  auto read = [path, not_found] { return read_har(path, not_found); };
  auto handler = co_await rt::spawn_blocking(std::move(read));
  if (!handler) co_return std::unexpected(js_error_from_core(handler.error()));
  UrlMatcher every{UrlMatcher::Any{}};
  // The route is added only after the file was read successfully, so a bad path registers nothing.
  // No use count is given.
  auto routed = co_await add_route(std::move(owner), matcher.value_or(every), std::move(*handler), std::nullopt);
  if (!routed) co_return std::unexpected(js_error_from_core(routed.error()));
  co_return Outcome{};
}

}  // namespace

template <class Record>
napi_value route_member(napi_env env, napi_callback_info info) {
  return async_method<Record>(
      env, info, 3,
      [](Call& call, std::shared_ptr<Record> self) -> JsResult<std::function<rt::Task<Result<Disposable>>()>> {
        // All arguments are read here, during the call, because their handles are not valid later
        // when the task runs. The options are read before make_js_route, so that bad options fail
        // before a predicate has been added to the registry.
        auto matcher = read_url_matcher(call.env, call.arg(0));
        if (!matcher) return std::unexpected(std::move(matcher.error()));
        auto options = read_optional_record<RouteOptions>(call.env, call.arg(2));
        if (!options) return std::unexpected(std::move(options.error()));
        auto route = make_js_route(call.env, *matcher, call.arg(1), self->routes);
        if (!route) return std::unexpected(std::move(route.error()));
        auto times = route_uses(*options ? (*options)->times : std::nullopt);
        // The factory holds everything the task needs in C++ form and passes copies, so the task
        // touches neither the arguments nor the record.
        return [owner = owner_of(*self), route = std::move(*route), times]() { return route_task(owner, route, times); };
      },
      [](napi_env env, Disposable d) { return disposable_to_js(env, std::move(d)); });
}

template <class Record>
napi_value unroute_member(napi_env env, napi_callback_info info) {
  return async_method<Record>(
      env, info, 1,
      [](Call& call, std::shared_ptr<Record> self) -> JsResult<std::function<rt::Task<Result<void>>()>> {
        auto matcher = read_url_matcher(call.env, call.arg(0));
        if (!matcher) return std::unexpected(std::move(matcher.error()));
        // Functions are looked up now because comparing them needs an env. Their entries are
        // therefore already out of the registry when the task starts to remove the routes.
        auto matchers = unroute_matchers(call.env, *matcher, *self->routes);
        if (!matchers) return std::unexpected(std::move(matchers.error()));
        return [owner = owner_of(*self), matchers = std::move(*matchers)]() { return unroute_task(owner, matchers); };
      },
      [](napi_env env) { return js_undefined(env); });
}

// Path and options are converted during the call; the options stay plain JSON and are checked in
// route_from_har_task, so an invalid `notFound` is reported by the task and after the check for a
// closed context.
template <class Record>
napi_value route_from_har_member(napi_env env, napi_callback_info info) {
  return async_method<Record>(
      env, info, 2,
      [](Call& call, std::shared_ptr<Record> self) -> JsResult<std::function<rt::Task<Outcome>()>> {
        auto path = read_string(call.env, call.arg(0));
        if (!path) return std::unexpected(std::move(path.error()));
        auto options = read_optional_json(call.env, call.arg(1));
        if (!options) return std::unexpected(std::move(options.error()));
        return [owner = owner_of(*self), path = std::move(*path), options = std::move(*options)]() {
          return route_from_har_task(owner, path, options);
        };
      },
      [](napi_env env) { return js_undefined(env); });
}

// The template bodies exist only in this source file, so other files can link only against the
// instances named here. Another record type needs its own lines, an owner_of overload and a
// `routes` member.
template napi_value route_member<BrowserContextRecord>(napi_env, napi_callback_info);
template napi_value route_member<PageRecord>(napi_env, napi_callback_info);
template napi_value unroute_member<BrowserContextRecord>(napi_env, napi_callback_info);
template napi_value unroute_member<PageRecord>(napi_env, napi_callback_info);
template napi_value route_from_har_member<BrowserContextRecord>(napi_env, napi_callback_info);
template napi_value route_from_har_member<PageRecord>(napi_env, napi_callback_info);

}  // namespace kestrune::binding
