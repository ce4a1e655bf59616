// Evaluation on a WebKit page: the main world, a frame's context, elements,
// the page-side engine and its anchors, utility calls.
#include "backend/webkit/evaluation.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "backend/cdp/engine.hpp"
#include "backend/cdp/utility.hpp"
#include "backend/webkit/element.hpp"
#include "backend/webkit/page_state.hpp"
#include "util/json.hpp"
#include "values/selectors.hpp"

namespace kestrune {

// Builds a function declaration for Runtime.callFunctionOn that returns a promise for window.__zq.
// A finished engine is returned at once, and a load still under way is awaited through
// window.__zq_promise, so overlapping calls in one document share a single load. The caller has to
// ask for awaitPromise, or the reply comes before the engine is there.
std::string webkit_engine_declaration() {
  std::string out = "function(){ return (";
  out += "(async () => {\n";
  out += "      if (window.__zq) return window.__zq;\n";
  out += "      if (window.__zq_promise) return await window.__zq_promise;\n";
  out += "      window.__zq_promise = (async () => {\n";
  out += "        try {\n";
  out += "          ";
  // The engine source is pasted in as statements, and the line after it returns window.__zq, so
  // the source itself has to set that global.
  out += cdp_engine_source();
  out += "\n          return window.__zq;\n";
  out += "        } catch (e) {\n";
  out += "          window.__zq_promise = null;\n";
  out += "          throw e;\n";
  out += "        }\n";
  out += "      })();\n";
  out += "      return await window.__zq_promise;\n";
  out += "    })()";
  out += "); }";
  return out;
}

// An object id is read here as JSON text whose "injectedScriptId" tells which context the object
// lives in: {"injectedScriptId":3,"id":7} gives 3. Text that is not a JSON object, or has no such
// number, gives none. call_utility compares the number with the known frame contexts.
std::optional<std::int64_t> read_injected_script_id(std::string_view object_id) {
  auto parsed = json::parse(object_id);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return json::as_i64(json::member(*parsed, "injectedScriptId"));
}

namespace {

// Finds no id when the result was sent as a plain value, such as a number or null; callers turn
// that into their own error.
std::optional<std::string> object_id_of(const Json& reply) {
  if (auto id = json::as_str(json::member(reply, {"result", "objectId"}))) return std::string(*id);
  return std::nullopt;
}

CoreError no_frame_context(std::string_view frame_id) {
  return CoreError::backend(
      fmt::format("No execution context found for frame '{}'. Frame may not be loaded yet.", frame_id));
}

}  // namespace

// Turns a callFunctionOn reply into a value or a handle. By value, the result's value is decoded
// as the serialized form. Otherwise an object id gives a handle, and a result without one is a
// primitive, which is returned as a value even though a handle was asked for.
Result<UtilityResult> webkit_utility_call_result(const Json& reply, bool return_by_value) {
  const Json* result = reply.is_object() ? json::find(reply, "result") : nullptr;
  // Checked before the throw, so a reply without a result is a protocol error whatever its
  // "wasThrown" says.
  if (!result) return std::unexpected(CoreError::protocol("Runtime.callFunctionOn", "call_utility_evaluate: no result"));
  if (auto thrown = webkit_thrown(reply, "evaluation threw")) return std::unexpected(std::move(*thrown));
  const Json* value = result->is_object() ? json::find(*result, "value") : nullptr;
  if (return_by_value) {
    // A missing value and a null one both give the default SerializedValue, the same one used
    // below for "undefined".
    if (!value || value->is_null()) return UtilityResult(UtilityResult::Value{SerializedValue()});
    Json parsed;
    // A value sent as text holds the serialized form as JSON and needs a second parse, with its
    // own depth limit for nested data. A value that is already structured is used as it is.
    if (auto text = json::as_str(*value)) {
      auto p = json::parse(*text, {.max_depth = kSerializedJsonDepth});
      if (!p) return std::unexpected(CoreError::backend("call_utility_evaluate: inner JSON: " + p.error().text()));
      parsed = std::move(*p);
    } else {
      parsed = *value;
    }
    auto read = SerializedValue::from_json_value(parsed);
    if (!read) return std::unexpected(CoreError::backend("call_utility_evaluate: parse result: " + read.error().text()));
    return UtilityResult(UtilityResult::Value{std::move(*read)});
  }
  if (auto id = json::as_str(json::member(*result, "objectId"))) {
    // The node flag lets the caller tell a DOM node's handle from that of another object without a
    // further request.
    const bool node = json::as_str(json::member(*result, "subtype")) == "node";
    return UtilityResult(UtilityResult::Handle{RemoteHandle(RemoteHandle::WebKit{std::string(*id)}), node});
  }
  // A result like {"type":"number","value":5} arrives here: there is no object id, and the bare 5
  // is plain JSON, so it is read with from_plain_json and not with from_json_value as above.
  if (value && !value->is_null()) {
    std::int32_t counter = 0;
    auto plain = SerializedValue::from_plain_json(*value, counter);
    if (!plain) return std::unexpected(CoreError::backend("call_utility_evaluate: parse result: " + plain.error().text()));
    return UtilityResult(UtilityResult::Value{std::move(*plain)});
  }
  // The type is what separates undefined from null at this point, as neither carries a usable
  // value. Whatever is left after this check counts as null.
  if (json::as_str(json::member(*result, "type")) == "undefined")
    return UtilityResult(UtilityResult::Value{SerializedValue()});
  return UtilityResult(UtilityResult::Value{SerializedValue(SerializedValue::Special{SpecialValue::Null})});
}

std::vector<AxNode> ax_nodes_from_json(const Json& nodes) { return ax_nodes_from_page_tree(nodes); }

// ---- The page's operations.

rt::Task<Result<Json>> WebKitPage::evaluate(std::string expression, bool return_by_value) const {
  // The route is read once, right before the send. The request does not ask for promises to be
  // awaited, so an expression that yields a promise gives the promise object itself.
  const WebKitSession session = current_route();
  Json params = {{"expression", std::move(expression)}, {"returnByValue", return_by_value}};
  auto reply = co_await session.send("Runtime.evaluate", std::move(params));
  if (!reply) co_return std::unexpected(reply.error().into_core_error());
  if (auto thrown = webkit_thrown(*reply, "evaluation threw")) co_return std::unexpected(std::move(*thrown));
  co_return std::move(*reply);
}

namespace {

// A result without a value, such as undefined, reads as JSON null, so callers cannot tell the two
// apart.
Json value_of(const Json& reply) {
  const Json& result = json::member(reply, "result");
  if (const Json* value = result.is_object() ? json::find(result, "value") : nullptr) return *value;
  return Json(nullptr);
}

}  // namespace

rt::Task<Result<Json>> WebKitPage::evaluate_value(std::string expression) const {
  auto reply = co_await evaluate(std::move(expression), true);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return value_of(*reply);
}

// Looks up the execution context currently recorded for the frame. The number is copied out under
// the read lock and the lock released, so the context may be gone by the time it is used; the
// request that uses it then reports the failure.
rt::Task<Result<std::int64_t>> WebKitPage::frame_context(std::string frame_id) const {
  auto st = st_;
  std::optional<std::int64_t> found;
  {
    auto contexts = co_await st->execution_contexts.read();
    if (auto it = contexts->find(frame_id); it != contexts->end()) found = it->second;
  }
  if (!found) co_return std::unexpected(no_frame_context(frame_id));
  co_return *found;
}

namespace {

// "Runtime.evaluate" in execution context `context`, the engine made present
// there first when the expression uses it.
rt::Task<Result<Json>> evaluate_in_context(WebKitPage page, std::int64_t context, std::string expression,
                                           bool return_by_value) {
  // A plain text search decides this, so a mention inside a string or a comment also counts; the
  // cost is then just an engine that was not needed.
  if (expression.find("window.__zq") != std::string::npos) {
    // Called for its effect of injecting the engine into that context; the anchor id itself is not
    // used. The route is read after this wait, so the expression goes to the page's target of that
    // moment.
    auto anchored = co_await page.frame_anchor(context);
    if (!anchored) co_return std::unexpected(std::move(anchored.error()));
  }
  const WebKitSession session = page.current_route();
  Json params = {{"expression", std::move(expression)}, {"returnByValue", return_by_value}, {"contextId", context}};
  auto reply = co_await session.send("Runtime.evaluate", std::move(params));
  if (!reply) co_return std::unexpected(reply.error().into_core_error());
  if (auto thrown = webkit_thrown(*reply, "evaluation threw")) co_return std::unexpected(std::move(*thrown));
  co_return std::move(*reply);
}

}  // namespace

// Runs in the recorded context of the frame, with the engine injected if the expression mentions
// it. As with the main-world form, undefined comes back as null.
rt::Task<Result<Json>> WebKitPage::evaluate_value_in_frame(std::string expression, std::string frame_id) const {
  auto context = co_await frame_context(std::move(frame_id));
  if (!context) co_return std::unexpected(std::move(context.error()));
  auto reply = co_await evaluate_in_context(*this, *context, std::move(expression), true);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return value_of(*reply);
}

// Evaluates without returning by value, so the reply carries an object id to build the element
// from. A primitive or null has no such id and is an error.
rt::Task<Result<WebKitElement>> WebKitPage::evaluate_to_element(std::string expression,
                                                                std::optional<std::string> frame_id) const {
  Result<Json> reply = Json(nullptr);
  if (frame_id) {
    auto context = co_await frame_context(std::move(*frame_id));
    if (!context) co_return std::unexpected(std::move(context.error()));
    reply = co_await evaluate_in_context(*this, *context, std::move(expression), false);
  } else {
    reply = co_await evaluate(std::move(expression), false);
  }
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto id = object_id_of(*reply);
  if (!id) co_return std::unexpected(CoreError::protocol("Runtime.evaluate", "evaluate_to_element: result is not an object"));
  co_return WebKitElement{std::move(*id), current_route()};
}

rt::Task<Result<WebKitElement>> WebKitPage::query_selector(std::string selector) const {
  // The selector expression is built around window.__zq, so the engine has to be in the main world
  // before it is evaluated.
  auto engine = co_await ensure_engine();
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  auto expression = sel_one_expression(selector, "window.__zq", false);
  if (!expression) co_return std::unexpected(std::move(expression.error()));
  auto reply = co_await evaluate(std::move(*expression), false);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto id = object_id_of(*reply);
  // No match is reported as an error, not as an empty result: a null result has no object id. The
  // selector is moved away here and not earlier because the expression above was built from it.
  if (!id) co_return std::unexpected(CoreError::invalid_selector(std::move(selector), "no element found"));
  co_return WebKitElement{std::move(*id), current_route()};
}

// Gives the object id of the main world's global object, which serves as the receiver for calls
// that have no object of their own. It is cached in the page state; two callers that both find the
// cache empty each evaluate it, and either id will do.
rt::Task<Result<std::string>> WebKitPage::global_anchor() const {
  auto st = st_;
  {
    // The lock covers just this block and is not held during the evaluation, which suspends.
    std::lock_guard lk(st->anchor_mutex);
    if (st->global_anchor) co_return *st->global_anchor;
  }
  // Read before the evaluation so that a change during the wait shows. If it is 4 here and 5
  // afterwards, the id is still returned to this caller but not cached.
  const std::uint64_t generation = st->engine_generation.load();
  auto reply = co_await evaluate("this", false);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto id = object_id_of(*reply);
  if (!id) co_return std::unexpected(CoreError::protocol("Runtime.evaluate", "global anchor: no objectId"));
  {
    // An anchor of a document replaced meanwhile is not kept.
    std::lock_guard lk(st->anchor_mutex);
    if (st->engine_generation.load() == generation) st->global_anchor = *id;
  }
  co_return std::move(*id);
}

namespace {

// `fallback` is a view that is read after the send has suspended, so its text must outlive the
// task; both callers pass string literals. Awaiting the promise means that a success is reported
// after the engine has finished loading.
rt::Task<Result<void>> inject_engine(WebKitSession session, std::string anchor, std::string_view fallback) {
  Json params = {{"objectId", std::move(anchor)},
                 {"functionDeclaration", webkit_engine_declaration()},
                 {"returnByValue", false},
                 {"awaitPromise", true}};
  auto reply = co_await session.send("Runtime.callFunctionOn", std::move(params));
  if (!reply) co_return std::unexpected(reply.error().into_core_error());
  if (auto thrown = webkit_thrown(*reply, fallback)) co_return std::unexpected(std::move(*thrown));
  co_return Result<void>{};
}

}  // namespace

rt::Task<Result<void>> WebKitPage::ensure_engine() const {
  auto st = st_;
  // The fast path for repeated calls: once the flag is set, nothing is sent.
  if (st->engine_injected.load()) co_return Result<void>{};
  // Taken before the anchor is fetched, so the check at the end covers both waits, the one for the
  // anchor and the one for the injection.
  const std::uint64_t generation = st->engine_generation.load();
  auto anchor = co_await global_anchor();
  if (!anchor) co_return std::unexpected(std::move(anchor.error()));
  auto injected = co_await inject_engine(current_route(), std::move(*anchor), "engine injection threw");
  if (!injected) co_return std::unexpected(std::move(injected.error()));
  // An injection begun before the document changed marks nothing.
  if (st->engine_generation.load() == generation) st->engine_injected.store(true);
  co_return Result<void>{};
}

// Returns the object id of the global object in one frame's context, with the engine injected
// there. The two steps are recorded separately in frame_anchors, so a call that got the anchor but
// failed to inject leaves the anchor for the next call to use. The locks are taken in short blocks
// and none is held while a request is under way.
rt::Task<Result<std::string>> WebKitPage::frame_anchor(std::int64_t context) const {
  auto st = st_;
  std::optional<std::string> anchor;
  {
    auto anchors = co_await st->frame_anchors.read();
    // An entry counts as ready when it has both the anchor and the injected mark; an anchor alone
    // still needs the injection below.
    if (auto it = anchors->find(context); it != anchors->end() && it->second.engine_injected && it->second.anchor)
      co_return *it->second.anchor;
  }
  // Entries of contexts that no frame has any more are dropped here, so the map does not grow with
  // each navigation. The context asked for is kept even if it is not listed: with anchors for 3, 5
  // and 8, live contexts 5 and 9 and a request for 8, just 3 is erased.
  std::unordered_set<std::int64_t> live;
  {
    auto contexts = co_await st->execution_contexts.read();
    for (const auto& [frame, id] : *contexts) live.insert(id);
  }
  {
    auto anchors = co_await st->frame_anchors.write();
    std::erase_if(*anchors, [&](const auto& entry) { return entry.first != context && !live.contains(entry.first); });
  }
  {
    auto anchors = co_await st->frame_anchors.read();
    // Finds an anchor left by an earlier call whose injection did not complete, which saves the
    // evaluation below.
    if (auto it = anchors->find(context); it != anchors->end()) anchor = it->second.anchor;
  }
  if (!anchor) {
    const WebKitSession session = current_route();
    Json params = {{"expression", "this"}, {"returnByValue", false}, {"contextId", context}};
    auto reply = co_await session.send("Runtime.evaluate", std::move(params));
    if (!reply) co_return std::unexpected(reply.error().into_core_error());
    anchor = object_id_of(*reply);
    if (!anchor) co_return std::unexpected(CoreError::protocol("Runtime.evaluate", "frame context anchor: no objectId"));
    // Stored before the injection is tried. The write lock ends with this branch, so it is
    // released before the next request is sent.
    auto anchors = co_await st->frame_anchors.write();
    (*anchors)[context].anchor = *anchor;
  }
  auto injected = co_await inject_engine(current_route(), *anchor, "frame engine injection threw");
  if (!injected) co_return std::unexpected(std::move(injected.error()));
  {
    // The map was unlocked during the injection, so the entry is looked up again; if it was erased
    // meanwhile, this makes one without an anchor, which the check at the top does not accept as
    // ready.
    auto anchors = co_await st->frame_anchors.write();
    (*anchors)[context].engine_injected = true;
  }
  co_return std::move(*anchor);
}

// Runs an expression through the page-side wrapper. First a receiver is chosen and the engine made
// present in its context, then the wrapper's arguments are laid out and the call is sent, and
// webkit_utility_call_result reads the reply.
rt::Task<Result<UtilityResult>> WebKitPage::call_utility(std::optional<std::string> frame_id, std::string expression,
                                                         std::optional<bool> is_function, bool return_by_value,
                                                         std::vector<SerializedValue> args,
                                                         std::vector<UtilityHandle> handles) const {
  // The handles first: a wrong one fails before anything is sent.
  Json handle_args = Json::array();
  for (const auto& handle : handles) {
    const auto* wk = handle.get_if<UtilityHandle::WebKit>();
    if (!wk)
      co_return std::unexpected(CoreError::invalid_argument(
          "handles", fmt::format("call_utility_evaluate: non-webkit handle {} on webkit backend", debug_text(handle))));
    Json arg = {{"objectId", wk->object_id}};
    handle_args.push_back(std::move(arg));
  }
  std::string receiver;
  // The receiver decides the context in which the wrapper runs: the frame's global object when a
  // frame is named, the main world's otherwise. frame_anchor also injects the engine, while the
  // main world needs ensure_engine for that.
  if (frame_id) {
    auto context = co_await frame_context(std::move(*frame_id));
    if (!context) co_return std::unexpected(std::move(context.error()));
    auto anchor = co_await frame_anchor(*context);
    if (!anchor) co_return std::unexpected(std::move(anchor.error()));
    receiver = std::move(*anchor);
  } else {
    auto engine = co_await ensure_engine();
    if (!engine) co_return std::unexpected(std::move(engine.error()));
    auto anchor = co_await global_anchor();
    if (!anchor) co_return std::unexpected(std::move(anchor.error()));
    receiver = std::move(*anchor);
  }
  if (!handles.empty()) {
    // The pointer cannot be null, since the loop above has already refused handles of other
    // backends. The first handle replaces the receiver chosen from the frame.
    receiver = handles.front().get_if<UtilityHandle::WebKit>()->object_id;
    // The call runs where its first handle lives: a handle of a child frame
    // needs the engine in that frame's context, which the main world's
    // engine does not give.
    if (auto owner = read_injected_script_id(receiver)) {
      // Stays false when the handle's context belongs to the main frame or is not listed, and then
      // no further injection is made. The read lock ends with the inner block because frame_anchor
      // locks the same map itself.
      bool in_child_frame = false;
      {
        const auto main_frame = main_frame_id();
        auto contexts = co_await st_->execution_contexts.read();
        for (const auto& [frame, id] : *contexts) {
          if (id == *owner && frame != main_frame) in_child_frame = true;
        }
      }
      if (in_child_frame) {
        auto anchored = co_await frame_anchor(*owner);
        if (!anchored) co_return std::unexpected(std::move(anchored.error()));
      }
    }
  }
  std::string serialized;
  SerializedValue::serialize_list(args, serialized);
  Json arguments = Json::array();
  // The wrapper takes its arguments by position: whether the expression is a function, whether to
  // return by value, the expression, the number of arguments, their serialized text, then the
  // handles. A null in first place means that the caller did not say. Two arguments and one handle
  // make six entries, with the count 2 in fourth place and the handle last.
  arguments.push_back(Json{{"value", is_function ? Json(*is_function) : Json(nullptr)}});
  arguments.push_back(Json{{"value", return_by_value}});
  arguments.push_back(Json{{"value", std::move(expression)}});
  arguments.push_back(Json{{"value", args.size()}});
  arguments.push_back(Json{{"value", std::move(serialized)}});
  for (auto& a : handle_args) arguments.push_back(std::move(a));
  Json params = {{"objectId", std::move(receiver)},
                 {"functionDeclaration", std::string(kUtilityWrapper)},
                 {"arguments", std::move(arguments)},
                 {"returnByValue", return_by_value},
                 {"awaitPromise", true}};
  auto reply = co_await current_route().send("Runtime.callFunctionOn", std::move(params));
  if (!reply) co_return std::unexpected(reply.error().into_core_error());
  co_return webkit_utility_call_result(*reply, return_by_value);
}

rt::Task<Result<std::vector<AxNode>>> WebKitPage::accessibility_tree(std::int32_t max_depth) const {
  // Needed first because evaluate_value sends its expression to the main world without injecting
  // the engine that the expression calls.
  auto engine = co_await ensure_engine();
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  // The tree is turned into JSON text inside the page and travels as one string, which is parsed
  // again below.
  auto text = co_await evaluate_value(fmt::format("window.__zq.json(window.__zq.accessibilityTree({}))", max_depth));
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto s = json::as_str(*text);
  // A result that is not a text gives an empty tree and no error, while text that does not parse
  // is a backend error.
  if (!s) co_return std::vector<AxNode>{};
  auto parsed = json::parse(*s);
  if (!parsed) co_return std::unexpected(CoreError::backend("accessibility tree: " + parsed.error().text()));
  co_return ax_nodes_from_json(*parsed);
}

}  // namespace kestrune
