// Script in a Firefox page: evaluation by value, functions called on elements,
// expressions that give elements, the engine's selector query and utility
// calls, with the browsing context that owns each page object remembered.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/bidi/evaluation.hpp"
#include "backend/bidi/page.hpp"
#include "backend/engine_startup.hpp"
#include "events/frame_cache.hpp"
#include "util/json.hpp"
#include "util/json_depth.hpp"
#include "util/text.hpp"
#include "values/remote_value.hpp"
#include "values/selectors.hpp"

namespace kestrune {

// Looks at the first characters only, after leading blanks. "(el) => el.id" and "function f() {}"
// are called as functions; "document.body" is evaluated. Text such as "async () => 1" or "el =>
// el" counts as an expression, while a parenthesised expression counts as a function.
bool is_function_declaration_text(std::string_view text) {
  text = text::trim_start(text);
  return text.starts_with("function") || text.starts_with("(");
}

// Named, so the helpers meet no other file's in a unity batch.
namespace bidi_script {
namespace {

constexpr auto kInteractiveWait = std::chrono::seconds(30);

Json target_of(const std::string& context) { return Json{{"context", context}}; }

// Firefox calls a function declaration through its `apply`, which a page can
// replace on Function.prototype. The library's own declarations get an `apply`
// of their own that calls them with the `count` arguments one by one (and, with
// `with_this`, on the given receiver through a temporary member), so no
// replaceable built-in stands between the call and the function.
std::string with_own_apply(std::string_view declaration, std::size_t count, bool with_this) {
  // Writes the arguments as indexed reads: a count of 3 gives "a[0], a[1], a[2]", and 0 gives an
  // empty list. The count must equal the number of arguments in the command, as further ones would
  // not reach the function.
  std::string list;
  for (std::size_t i = 0; i < count; ++i) list += fmt::format("{}a[{}]", i ? ", " : "", i);
  // The finally removes the temporary member even when the call throws, so the receiver is left
  // without it. For an async function it goes as soon as the promise is returned, not when the
  // promise settles.
  const std::string call =
      with_this ? fmt::format("const k = '__zqApply'; s[k] = f; try {{ return s[k]({}); }} finally {{ delete s[k]; }}", list)
                : fmt::format("return f({});", list);
  // The result is itself an expression that yields the function, so it can stand wherever a
  // declaration is expected. In it, s is the receiver and a the argument list that Firefox hands
  // to apply.
  return fmt::format("(() => {{ const f = ({}); f.apply = (s, a) => {{ {} }}; return f; }})()", declaration, call);
}

// Sends a command that runs script in `context`. Firefox answers "no such
// frame" for a browsing context that is gone: a child frame's context gone is
// that frame detached, which the page's frame cache learns at once (the
// context's destruction event may still be on its way).
rt::Task<Result<Json>> send_in_context(BidiPage page, std::string method, Json params, std::string context) {
  auto reply = co_await page.send_command(std::move(method), std::move(params));
  // The page's own context is left out: the frame cache is told only about child frames here. The
  // reply goes back to the caller unchanged in each case.
  if (reply || context == *page.context_id || !page.cells.frame_cache) co_return reply;
  if (const auto* p = reply.error().get_if<CoreError::Protocol>();
      p && p->message.starts_with("BiDi error 'no such frame'")) {
    // The lock covers just the update; no co_await happens while it is held.
    std::lock_guard lock(page.cells.frame_cache->mutex);
    page.cells.frame_cache->mark_detached(context);
  }
  co_return reply;
}

rt::Task<Result<std::optional<Json>>> evaluate_in(BidiPage page, std::string expression, std::string context) {
  // A promise is awaited and its settled value returned. With ownership "none" Firefox keeps no
  // handle for the result, so the caller has nothing to release.
  Json params = {{"expression", std::move(expression)},
                 {"target", target_of(context)},
                 {"awaitPromise", true},
                 {"resultOwnership", "none"}};
  auto reply = co_await send_in_context(page, "script.evaluate", std::move(params), context);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto result = bidi::EvaluateResult::deserialize(*reply);
  if (!result) co_return std::unexpected(CoreError::backend(fmt::format("BiDi evaluate parse: {}", result.error().text())));
  // Three failures stay apart: the command failed, its reply could not be read, or the script
  // itself threw. Only the last one becomes an evaluation error.
  if (!result->success)
    co_return std::unexpected(CoreError::evaluation(fmt::format("JS error: {}", result->exception_details.text)));
  co_return result->result.to_json();
}

// A failed evaluation, an empty value and "loading" all read as not ready yet.
bool is_ready_state(const Result<std::optional<Json>>& state) {
  if (!state || !*state) return false;
  auto text = json::as_str(**state);
  return text == "interactive" || text == "complete";
}

// Whether a failed evaluation says that its browsing context itself is gone
// (Firefox answers "no such frame" for a context that was destroyed).
bool context_gone(const Result<std::optional<Json>>& state) {
  if (state) return false;
  if (state.error().is_target_closed()) return true;
  const auto* p = state.error().get_if<CoreError::Protocol>();
  // Matches the start of the error's message, as send_in_context does; both depend on the same
  // wording.
  return p && p->message.starts_with("BiDi error 'no such frame'");
}

// True once the context's document has loaded far enough; false when some
// browsing context was destroyed meanwhile (this one, or one it lies in).
rt::Task<bool> until_loaded(BidiEventReceiver& events, std::string context) {
  // Takes the receiver by reference, so the caller's receiver must outlive the task. An ended
  // event stream also returns true: no load can be heard any more, and the caller should stop
  // waiting.
  for (;;) {
    auto event = co_await next_bidi_event(events);
    if (!event) co_return true;
    // The destroyed context's id is not compared, since the loss of a parent frame ends this
    // context as well. The caller looks at the state again instead.
    if (event->method == "browsingContext.contextDestroyed") co_return false;
    if (event->method != "browsingContext.load" && event->method != "browsingContext.domContentLoaded") continue;
    if (json::as_str(json::member(*event->params, "context")) == context) co_return true;
  }
}

// Waits until the context's document is interactive, at most 30 s. A context
// that is gone (destroyed, or its frame detached) ends the wait at once: the
// call that follows fails with what the browser answers for it.
rt::Task<void> wait_interactive(BidiPage page, std::string context) {
  // One deadline serves all rounds of the loop, so contexts that keep being destroyed elsewhere
  // cannot stretch the wait beyond it.
  const auto deadline = rt::Clock::now() + kInteractiveWait;
  // Subscribed before the state is read: a load in between is not missed.
  auto events = page.session->transport.subscribe();
  for (;;) {
    if (page.cells.frame_cache && page.cells.frame_cache->is_detached(context)) co_return;
    auto state = co_await evaluate_in(page, "document.readyState", context);
    if (is_ready_state(state) || context_gone(state)) co_return;
    auto loaded = until_loaded(events, context);
    auto waited = co_await rt::with_deadline(deadline, std::move(loaded));
    // No value means the deadline passed, and true means the document loaded or the events ended;
    // both end the wait without an error. Only false, a context destroyed somewhere, leads to
    // another round that checks whether it was this one.
    if (!waited || *waited) co_return;
  }
}

rt::Task<Result<BidiElement>> to_element(BidiPage page, std::optional<std::string> context, std::string text) {
  const std::string target = context.value_or(*page.context_id);
  // A child frame is waited for and given the engine first. For the page's own context nothing is
  // prepared here, so a caller whose text uses the engine, like first_match, must call
  // ensure_engine itself.
  if (target != *page.context_id) {
    co_await page.wait_for_interactive(target);
    auto injected = co_await page.ensure_engine_in(target);
    if (!injected) co_return std::unexpected(std::move(injected.error()));
  }
  // Decided before the text is moved into the parameters, because both the parameter's name and
  // the command depend on it.
  const bool function = is_function_declaration_text(text);
  // Root ownership makes Firefox hold the node and return a handle for it. That handle ends up in
  // the BidiElement and stays valid until it is disowned.
  Json params = {{"target", target_of(target)}, {"awaitPromise", true}, {"resultOwnership", "root"}};
  params[function ? "functionDeclaration" : "expression"] = std::move(text);
  auto reply =
      co_await send_in_context(page, function ? "script.callFunction" : "script.evaluate", std::move(params), target);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto result = bidi::EvaluateResult::deserialize(*reply);
  if (!result)
    co_return std::unexpected(CoreError::protocol(
        "script.callFunction", fmt::format("BiDi evaluate_to_element parse: {}", result.error().text())));
  if (!result->success)
    co_return std::unexpected(
        CoreError::evaluation(fmt::format("JS error in evaluate_to_element: {}", result->exception_details.text)));
  auto reference = result->result.node_reference();
  // A null result, as from a selector without a match, ends here too. first_match recognises this
  // case by the exact message, so the two texts must change together.
  if (!reference)
    co_return std::unexpected(
        CoreError::protocol("script.callFunction", "evaluate_to_element: result is not a DOM node"));
  // The shared id and the handle are recorded separately, so a later call that knows only one of
  // them still finds the frame to run in.
  page.remember_handle_context(reference->shared_id, target);
  std::shared_ptr<const std::string> handle;
  if (reference->handle) {
    page.remember_handle_context(*reference->handle, target);
    handle = std::make_shared<const std::string>(std::move(*reference->handle));
  }
  co_return BidiElement{.shared_id = std::make_shared<const std::string>(std::move(reference->shared_id)),
                        .handle = std::move(handle),
                        .session = page.session,
                        .context_id = std::make_shared<const std::string>(target)};
}

rt::Task<Result<BidiElement>> first_match(BidiPage page, std::string selector) {
  // The query expression refers to the engine by its handle in the page, so the engine has to be
  // there before the expression runs.
  auto ready = co_await page.ensure_engine();
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  auto expression = sel_one_expression(selector, kEngineHandle, false);
  if (!expression) co_return std::unexpected(std::move(expression.error()));
  auto element = co_await page.evaluate_to_element(std::nullopt, std::move(*expression));
  if (element) co_return std::move(*element);
  // Only an answer without a node means no match; other failures keep their words.
  const auto* protocol = element.error().get_if<CoreError::Protocol>();
  if (protocol && protocol->message == "evaluate_to_element: result is not a DOM node")
    co_return std::unexpected(CoreError::invalid_selector(std::move(selector), "no element found"));
  co_return std::unexpected(std::move(element.error()));
}

Json shared_reference(const std::string& shared_id) {
  return Json{{"type", "sharedReference"}, {"sharedId", shared_id}};
}

// The element is passed both as the receiver and as the one argument, so a declaration may use
// `this` or a parameter. The command goes straight to the transport rather than through
// send_in_context, so a "no such frame" answer does not mark the frame detached here.
rt::Task<Result<Json>> element_send(BidiElement element, std::string declaration) {
  Json params = {{"functionDeclaration", with_own_apply(declaration, 1, true)},
                 {"target", target_of(*element.context_id)},
                 {"this", shared_reference(*element.shared_id)},
                 {"arguments", Json::array({shared_reference(*element.shared_id)})},
                 {"awaitPromise", true},
                 {"resultOwnership", "none"}};
  co_return co_await element.session->transport.send("script.callFunction", std::move(params));
}

rt::Task<Result<std::optional<Json>>> element_call(BidiElement element, std::string declaration) {
  auto reply = co_await bidi_element_send_call(element, std::move(declaration));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto result = bidi::EvaluateResult::deserialize(*reply);
  if (!result)
    co_return std::unexpected(
        CoreError::protocol("script.callFunction", fmt::format("BiDi element call_fn parse: {}", result.error().text())));
  // A script that throws still gives a successful command, so the failure has to be read from the
  // result and not from the reply.
  if (!result->success)
    co_return std::unexpected(
        CoreError::evaluation(fmt::format("JS error on element: {}", result->exception_details.text)));
  co_return result->result.to_json();
}

// ---- Utility calls ---------------------------------------------------------------------

// The context a call runs in: the frame's, else the one recorded for the
// first handle that has one, else the page's own.
std::string utility_context(const BidiPage& page, const std::optional<std::string>& frame_id,
                            const std::vector<UtilityHandle>& handles) {
  // An explicit frame wins even over handles recorded elsewhere. Otherwise the first recorded
  // handle decides, its own handle before its shared id. Handles without a record belong to the
  // page's own context, because remember_handle_context stores no entry for that one.
  if (frame_id) return *frame_id;
  for (const auto& handle : handles) {
    const auto* h = handle.get_if<UtilityHandle::Bidi>();
    if (!h) continue;
    if (h->handle) {
      if (auto context = page.handle_context(*h->handle)) return *context;
    }
    if (auto context = page.handle_context(h->shared_id)) return *context;
  }
  return *page.context_id;
}

// The wrapper's arguments before the page objects: whether the text is a
// function, whether the value comes back by value, the text, the number of
// values and the values themselves.
constexpr std::size_t kPlainArguments = 5;

// The order here is the wrapper's parameter order, and utility_params_text writes the same five by
// hand; a change to one must be made in both. The values travel together as one text, so the plain
// part stays at five whatever their number, and page objects follow from the sixth argument on.
Result<Json> utility_arguments(const UtilityCall& call) {
  std::string serialized_args;
  SerializedValue::serialize_list(call.args, serialized_args);
  Json arguments = Json::array();
  // Three states are kept: true, false, and undefined when the caller did not say whether the text
  // is a function.
  if (call.is_fn)
    arguments.push_back({{"type", "boolean"}, {"value", *call.is_fn}});
  else
    arguments.push_back({{"type", "undefined"}});
  arguments.push_back({{"type", "boolean"}, {"value", call.ret_val}});
  arguments.push_back({{"type", "string"}, {"value", call.expression}});
  arguments.push_back({{"type", "number"}, {"value", call.args.size()}});
  arguments.push_back({{"type", "string"}, {"value", std::move(serialized_args)}});
  for (const auto& handle : call.handles) {
    // A handle made by another backend means nothing to Firefox, so the call is refused before a
    // command is sent.
    const auto* h = handle.get_if<UtilityHandle::Bidi>();
    if (!h)
      return std::unexpected(
          CoreError::invalid_argument("handles", "call_utility_evaluate: non-BiDi handle in arg.handles on BiDi backend"));
    // The handle is preferred because objects other than nodes have no shared id: utility_handle
    // gives them an empty one. With neither, no reference could be formed.
    if (h->handle)
      arguments.push_back({{"type", "handle"}, {"handle", *h->handle}});
    else if (!h->shared_id.empty())
      arguments.push_back(shared_reference(h->shared_id));
    else
      return std::unexpected(CoreError::invalid_argument("handles", "BiDi handle carries neither sharedId nor handle"));
  }
  return arguments;
}

// Nodes are missing from the list because utility_handle deals with them first. Types outside it
// are turned into values even if a handle came along.
bool carries_object_handle(bidi::RemoteValueType type) {
  using T = bidi::RemoteValueType;
  switch (type) {
    case T::Array:
    case T::Object:
    case T::Map:
    case T::Set:
    case T::Symbol:
    case T::Function:
    case T::Error:
    case T::Promise:
      return true;
    default:
      return false;
  }
}

Result<UtilityResult> utility_value(const bidi::RemoteValue& value) {
  using T = bidi::RemoteValueType;
  // Null and undefined from the wrapper both read as undefined here, whereas utility_handle keeps
  // the two apart.
  if (value.type == T::Undefined || value.type == T::Null)
    return UtilityResult::Value{SerializedValue::Special{SpecialValue::Undefined}};
  // In this mode the wrapper gives its result as JSON text, so another type means that the wrapper
  // did not run as expected.
  if (value.type != T::String)
    return std::unexpected(CoreError::backend(fmt::format(
        "BiDi call_utility_evaluate: wrapper returned non-string in returnByValue mode: {}", value.debug_text())));
  std::string text = value.value.is_string() ? value.value.get<std::string>() : std::string("null");
  // Nesting past the limit gets an error text of its own, so it can be told from malformed JSON.
  auto parsed = json::parse(text, {.max_depth = kSerializedJsonDepth});
  if (!parsed && json::is_too_deep(parsed.error())) return std::unexpected(CoreError::backend(json::too_deep_text()));
  if (!parsed) return std::unexpected(CoreError::backend(fmt::format("BiDi parse utility result: {}", parsed.error().text())));
  auto read = SerializedValue::from_json_value(*parsed);
  if (!read) return std::unexpected(CoreError::backend(fmt::format("BiDi parse SerializedValue: {}", read.error().text())));
  return UtilityResult::Value{std::move(*read)};
}

Result<UtilityResult> utility_handle(const BidiPage& page, const std::string& context, const bidi::RemoteValue& value) {
  using T = bidi::RemoteValueType;
  // The order matters: a node is taken first since it has both a shared id and perhaps a handle,
  // then other objects that have a handle, and only then plain values. The flag in the returned
  // Handle is true for a node and false for other objects.
  if (auto node = value.node_reference()) {
    page.remember_handle_context(node->shared_id, context);
    if (node->handle) page.remember_handle_context(*node->handle, context);
    return UtilityResult::Handle{RemoteHandle::Bidi{node->shared_id, node->handle}, true};
  }
  // An object without a handle cannot be referred to again, so it falls through to the plain JSON
  // conversion at the end.
  if (carries_object_handle(value.type) && value.handle) {
    page.remember_handle_context(*value.handle, context);
    return UtilityResult::Handle{RemoteHandle::Bidi{std::string(), *value.handle}, false};
  }
  if (value.type == T::Undefined) return UtilityResult::Value{SerializedValue::Special{SpecialValue::Undefined}};
  if (value.type == T::Null) return UtilityResult::Value{SerializedValue::Special{SpecialValue::Null}};
  // The digits stay text, since a double cannot hold each large integer: 9007199254740993 would
  // turn into 9007199254740992.
  if (value.type == T::BigInt) {
    std::string text = value.value.is_string() ? value.value.get<std::string>() : json::write(value.value);
    return UtilityResult::Value{SerializedValue::BigInt{std::move(text)}};
  }
  std::int32_t counter = 0;
  // A value that has no JSON form is read as null.
  auto plain = value.to_json();
  auto read = SerializedValue::from_plain_json(plain ? *plain : Json(nullptr), counter);
  if (!read) return std::unexpected(CoreError::from_json(read.error()));
  return UtilityResult::Value{std::move(*read)};
}

// The script's result in a utility call's reply.
Result<bidi::EvaluateResult> utility_result(const Json& reply) {
  auto result = bidi::EvaluateResult::deserialize(reply);
  if (!result)
    return std::unexpected(CoreError::backend(fmt::format("BiDi call_utility_evaluate parse: {}", result.error().text())));
  // The exception's text is passed on without a prefix, unlike in evaluate_in, so the caller sees
  // the script's own words.
  if (!result->success) return std::unexpected(CoreError::evaluation(result->exception_details.text));
  return std::move(*result);
}

// What a utility call answers for its command's reply.
Result<UtilityResult> utility_reply(const BidiPage& page, const std::string& context, const Json& reply, bool ret_val) {
  auto result = utility_result(reply);
  if (!result) return std::unexpected(std::move(result.error()));
  if (ret_val) return utility_value(result->result);
  return utility_handle(page, context, result->result);
}

rt::Task<Result<UtilityResult>> utility_call(BidiPage page, std::optional<std::string> frame_id, UtilityCall call) {
  // The page's engine is set up even when the call turns out to run in a frame; the frame then
  // gets its own engine below.
  auto ready = co_await page.ensure_engine();
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  const std::string context = utility_context(page, frame_id, call.handles);
  if (context != *page.context_id) {
    co_await page.wait_for_interactive(context);
    auto injected = co_await page.ensure_engine_in(context);
    if (!injected) co_return std::unexpected(std::move(injected.error()));
  }
  auto arguments = utility_arguments(call);
  if (!arguments) co_return std::unexpected(std::move(arguments.error()));
  // Counted before the arguments are moved away. It includes the page objects: two handles make 5
  // + 2 = 7, and with a smaller count the wrapper would not receive the last ones.
  const std::size_t count = arguments->size();
  // By value, no handle is left behind in Firefox. Otherwise root ownership keeps the object alive
  // for the caller, who gives it back through bidi_release_handle.
  Json params = {{"functionDeclaration", with_own_apply(kUtilityWrapper, count, false)},
                 {"target", target_of(context)},
                 {"arguments", std::move(*arguments)},
                 {"awaitPromise", true},
                 {"resultOwnership", call.ret_val ? "none" : "root"}};
  auto reply = co_await send_in_context(page, "script.callFunction", std::move(params), context);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return utility_reply(page, context, *reply, call.ret_val);
}

// The command's parameters as JSON text, for a call without page objects in
// the page's own context: the wrapper's part is written once for all.
std::string utility_params_text(const BidiPage& page, const UtilityCall& call) {
  // Built on the first call and shared by all pages, which works because nothing in it comes from
  // a page or a call. It fixes ownership to "none", so the text fits only calls that return by
  // value, and its argument count leaves no room for page objects.
  static const std::string head = [] {
    std::string out = R"({"functionDeclaration":)";
    json::append_quoted(out, with_own_apply(kUtilityWrapper, kPlainArguments, false));
    out += R"(,"awaitPromise":true,"resultOwnership":"none","target":{"context":)";
    return out;
  }();
  std::string serialized_args;
  SerializedValue::serialize_list(call.args, serialized_args);
  std::string out;
  // The extra 256 is room for the fixed pieces between the values. Escaping may need more, in
  // which case the string simply grows.
  out.reserve(head.size() + page.context_id->size() + call.expression.size() + serialized_args.size() + 256);
  out += head;
  // The context id, the expression and the values go through append_quoted, since a bare quote or
  // backslash in them would break the JSON text.
  json::append_quoted(out, *page.context_id);
  out += R"(},"arguments":[)";
  if (call.is_fn)
    out += *call.is_fn ? R"({"type":"boolean","value":true})" : R"({"type":"boolean","value":false})";
  else
    out += R"({"type":"undefined"})";
  out += call.ret_val ? R"(,{"type":"boolean","value":true})" : R"(,{"type":"boolean","value":false})";
  out += R"(,{"type":"string","value":)";
  json::append_quoted(out, call.expression);
  // Closes the expression's argument and opens the last one. Doubled braces are fmt's escape for a
  // single one, so two values write "value":2 inside a normal object.
  out += fmt::format(R"(}},{{"type":"number","value":{}}},{{"type":"string","value":)", call.args.size());
  json::append_quoted(out, serialized_args);
  out += "}]}";
  return out;
}

rt::Task<Result<void>> disown(BidiPage page, RemoteHandle::Bidi handle) {
  // A node may come without a handle; its shared id is then sent in the handle's place.
  const std::string id = handle.handle.value_or(handle.shared_id);
  std::optional<std::string> context;
  // The command must go to the context that holds the object. The handle's record is tried first,
  // then the shared id's, and without either the object belongs to the page's own context.
  if (handle.handle) context = page.handle_context(*handle.handle);
  if (!context) context = page.handle_context(handle.shared_id);
  Json params = {{"handles", Json::array({id})}, {"target", target_of(context.value_or(*page.context_id))}};
  auto reply = co_await page.send_command("script.disown", std::move(params));
  // The shared id names the node, which other handles may still hold: only
  // this handle's own record goes.
  if (handle.handle) page.handle_contexts->forget(*handle.handle);
  // Checked only after the record was dropped, so a failed command does not leave a record for a
  // handle the caller has given up.
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return Result<void>{};
}

constexpr std::string_view kContentWindow =
    "(el) => (el && (el.tagName === 'IFRAME' || el.tagName === 'FRAME')) ? el.contentWindow : null";

// The contexts of a getTree node and its descendants, depth first.
void tree_contexts(const Json& node, std::vector<std::string>& out) {
  if (auto context = json::as_str(json::member(node, "context"))) out.emplace_back(*context);
  const Json& children = json::member(node, "children");
  if (!children.is_array()) return;
  for (const auto& child : children) tree_contexts(child, out);
}

std::optional<std::string> window_context(const Result<std::optional<Json>>& value) {
  // A failed call, an empty value and a non-window answer all give nullopt, which lets
  // content_frame go on to the next context.
  if (!value || !*value) return std::nullopt;
  if (auto context = json::as_str(json::member(**value, "context"))) return std::string(*context);
  return std::nullopt;
}

// Does not return an error: whatever goes wrong on the way reads as "shows no frame". The element
// is asked in its recorded context first, and the whole tree is fetched only if that gives
// nothing.
rt::Task<Result<std::optional<std::string>>> content_frame(BidiPage page, RemoteHandle::Bidi handle) {
  // Handles of objects that are not nodes have an empty shared id and cannot be frame elements.
  if (handle.shared_id.empty()) co_return std::optional<std::string>();
  BidiElement element = page.element(handle.shared_id);
  auto value = co_await bidi_element_call(element, std::string(kContentWindow));
  if (auto found = window_context(value)) co_return found;
  // A frame's host element read from inside the frame (its frameElement)
  // belongs to a document further up, and answers only there.
  Json params = {{"root", *page.context_id}};
  auto tree = co_await page.send_command("browsingContext.getTree", std::move(params));
  if (!tree) co_return std::optional<std::string>();
  std::vector<std::string> contexts;
  const Json& roots = json::member(*tree, "contexts");
  if (roots.is_array())
    for (const auto& root : roots) tree_contexts(root, contexts);
  for (const auto& context : contexts) {
    // This context has just answered without a window. As element.context_id is replaced in each
    // round, the comparison is with the context asked last.
    if (context == *element.context_id) continue;
    element.context_id = std::make_shared<const std::string>(context);
    auto answer = co_await bidi_element_call(element, std::string(kContentWindow));
    if (auto found = window_context(answer)) {
      page.remember_handle_context(handle.shared_id, context);
      co_return found;
    }
  }
  co_return std::optional<std::string>();
}

// Each iframe or frame element of the document (open shadow roots
// included) with the window it shows; a window serializes with its context.
constexpr std::string_view kFrameHosts =
    "() => { const out = []; const visit = (root) => { for (const el of root.querySelectorAll('*')) { "
    "if (el.localName === 'iframe' || el.localName === 'frame') out.push([el.contentWindow, el]); "
    "if (el.shadowRoot) visit(el.shadowRoot); } }; visit(document); return out; }";

// Works from the outside in: the tree names the frame's parent, the parent's document lists its
// frame elements with their windows, and the pair whose window has this context id gives the
// element.
rt::Task<Result<BidiElement>> frame_owner(BidiPage page, std::string frame_id) {
  // Depth 0 leaves out the child frames; only the frame's own entry with its parent is needed.
  Json tree_params = {{"root", frame_id}, {"maxDepth", 0}};
  auto tree = co_await page.send_command("browsingContext.getTree", std::move(tree_params));
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  const Json& contexts = json::member(*tree, "contexts");
  // A named null object, so that both branches of the conditional below are references to
  // something that lives on and the array's entry is not copied.
  const Json none;
  auto parent = json::as_str(json::member(contexts.is_array() && !contexts.empty() ? contexts[0] : none, "parent"));
  // A top-level context has no parent and therefore no element that shows it.
  if (!parent)
    co_return std::unexpected(CoreError::backend(fmt::format("frame {} has no parent frame to show it", frame_id)));
  const std::string parent_context(*parent);
  // The answer is an array of pairs, which takes two levels: one for the outer array and one for
  // the window and element in each pair. With a depth of 1 the pairs would come back without their
  // contents.
  Json params = {{"functionDeclaration", std::string(kFrameHosts)},
                 {"target", target_of(parent_context)},
                 {"awaitPromise", false},
                 {"resultOwnership", "none"},
                 {"serializationOptions", {{"maxObjectDepth", 2}}}};
  auto reply = co_await page.send_command("script.callFunction", std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (json::as_str(json::member(*reply, "type")) != "success")
    co_return std::unexpected(CoreError::evaluation(
        fmt::format("JS error while looking for the element of frame {}: {}", frame_id,
                    json::member(*reply, "exceptionDetails").dump())));
  const Json& pairs = json::member(*reply, {"result", "value"});
  if (pairs.is_array()) {
    for (const auto& pair : pairs) {
      const Json& items = json::member(pair, "value");
      // A pair is expected to hold the window at index 0 and the element at index 1; another shape
      // is skipped rather than failing the search.
      if (!items.is_array() || items.size() != 2) continue;
      if (json::as_str(json::member(items[0], {"value", "context"})) != frame_id) continue;
      auto shared_id = json::as_str(json::member(items[1], "sharedId"));
      if (!shared_id) continue;
      page.remember_handle_context(std::string(*shared_id), parent_context);
      // The handle stays unset since the command ran with ownership "none"; there is nothing to
      // disown for this element.
      co_return BidiElement{.shared_id = std::make_shared<const std::string>(*shared_id),
                            .session = page.session,
                            .context_id = std::make_shared<const std::string>(parent_context)};
    }
  }
  // A frame inside a closed shadow root also ends here, because the script cannot look into one.
  co_return std::unexpected(
      CoreError::backend(fmt::format("no element of frame {} shows frame {}", parent_context, frame_id)));
}

}  // namespace

// The quick way for a simple call: it is written as text and sent at once, without a task. False
// from the first check means nothing was sent and make_done was not called, so the caller can
// still take the way through utility_call.
bool start_utility_call(const BidiPage& page, const UtilityCall& call,
                        const std::function<std::move_only_function<void(Result<UtilityResult>)>()>& make_done) {
  // What the task would do first (the engine's set-up, a closed page's
  // refusal) stays with the task, and so do page objects, given or given
  // back (each is recorded against its context).
  if (!call.ret_val || !call.handles.empty() || !page.injected_contexts->contains(*page.context_id)) return false;
  const std::string params = utility_params_text(page, call);
  // The outer lambda captures by reference and so may run only during this call. The callback it
  // makes owns its `done` and can wait for the reply after the call has returned.
  return page.try_send_now("script.callFunction", params, [&] {
    return BidiTransport::ReplyCallback([done = make_done()](Result<Json> reply) mutable {
      // Each path calls `done` once: with the command's error, the script's error or the value.
      auto result = reply ? utility_result(*reply) : std::unexpected(std::move(reply.error()));
      if (!result) {
        done(std::unexpected(std::move(result.error())));
        return;
      }
      // Read by value without a further test, since calls that want a handle were turned away
      // above.
      done(utility_value(result->result));
    });
  });
}

}  // namespace bidi_script


// The page is copied into the coroutine's parameter, so the returned task does not depend on this
// BidiPage staying alive. The same holds for the other methods and functions below that return a
// task.
rt::Task<Result<std::optional<Json>>> BidiPage::evaluate(std::string expression, std::string context) const {
  return bidi_script::evaluate_in(*this, std::move(expression), std::move(context));
}

rt::Task<void> BidiPage::wait_for_interactive(std::string context) const {
  return bidi_script::wait_interactive(*this, std::move(context));
}

rt::Task<Result<BidiElement>> BidiPage::evaluate_to_element(std::optional<std::string> context,
                                                            std::string text) const {
  return bidi_script::to_element(*this, std::move(context), std::move(text));
}

rt::Task<Result<BidiElement>> BidiPage::query_selector(std::string selector) const {
  return bidi_script::first_match(*this, std::move(selector));
}

void BidiPage::remember_handle_context(const std::string& reference, const std::string& context) const {
  // The page's own context is not recorded: no entry means the page itself, which keeps the table
  // to objects of frames. An empty reference names nothing and would mix up unrelated objects.
  if (reference.empty() || context == *context_id) return;
  handle_contexts->remember(reference, context);
}

std::optional<std::string> BidiPage::handle_context(const std::string& reference) const {
  if (reference.empty()) return std::nullopt;
  return handle_contexts->find(reference);
}

BidiElement BidiPage::element(std::string shared_id) const {
  // Looked up before the id is moved into the element. Without a record the element shares the
  // page's own context id, and its handle stays unset because no call made one.
  auto context = handle_context(shared_id);
  return BidiElement{.shared_id = std::make_shared<const std::string>(std::move(shared_id)),
                     .session = session,
                     .context_id = context ? std::make_shared<const std::string>(std::move(*context)) : context_id};
}

// The two go together: references into the old documents must no longer choose a context, and the
// engine has to be injected again. Until that is done, start_utility_call returns false and calls
// take the longer way.
void BidiPage::reset_document_state() const {
  injected_contexts->clear();
  handle_contexts->clear();
}

rt::Task<Result<Json>> bidi_element_send_call(const BidiElement& element, std::string declaration) {
  return bidi_script::element_send(element, std::move(declaration));
}

rt::Task<Result<std::optional<Json>>> bidi_element_call(const BidiElement& element, std::string declaration) {
  return bidi_script::element_call(element, std::move(declaration));
}

rt::Task<Result<UtilityResult>> bidi_call_utility(const BidiPage& page, std::optional<std::string> frame_id,
                                                  UtilityCall call) {
  return bidi_script::utility_call(page, std::move(frame_id), std::move(call));
}

bool bidi_start_utility_evaluate(const BidiPage& page, const UtilityCall& call,
                                 const std::function<std::move_only_function<void(Result<UtilityResult>)>()>& make_done) {
  return bidi_script::start_utility_call(page, call, make_done);
}

rt::Task<Result<void>> bidi_release_handle(const BidiPage& page, RemoteHandle::Bidi handle) {
  return bidi_script::disown(page, std::move(handle));
}

rt::Task<Result<std::optional<std::string>>> bidi_content_frame(const BidiPage& page, RemoteHandle::Bidi handle) {
  return bidi_script::content_frame(page, std::move(handle));
}

rt::Task<Result<BidiElement>> bidi_frame_owner(const BidiPage& page, std::string frame_id) {
  return bidi_script::frame_owner(page, std::move(frame_id));
}

}  // namespace kestrune
