// The Firefox arms of the backend-neutral script, element and frame operations.
#include "backend/dispatch/dispatch_bidi.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/bidi/evaluation.hpp"
#include "backend/bidi/input.hpp"
#include "backend/engine_startup.hpp"
#include "util/json.hpp"
#include "values/selectors.hpp"

namespace kestrune {

namespace {

// Centres the element both ways, so the point computed from its box afterwards should fall inside
// the viewport. Scrolling and typing share this function.
constexpr std::string_view kScrollFunction = "(el) => el.scrollIntoView({block: 'center', inline: 'center'})";
// Uses the page engine's own rect function when window.__zq offers one and the DOM's rectangle
// otherwise, so it also works before the engine is in the page. The keys x, y, w and h are the
// ones bidi_type_text reads back; rename them in both places.
constexpr std::string_view kBoxFunction =
    "(el) => { const r = window.__zq && window.__zq.rect ? window.__zq.rect(el) : el.getBoundingClientRect(); "
    "return {x: r.x, y: r.y, w: r.width, h: r.height}; }";

// Folds "no value" into JSON null, so callers cannot tell it from a script that evaluated to null.
nlohmann::json bidi_value_or_null(std::optional<nlohmann::json> v) { return v ? std::move(*v) : nlohmann::json(nullptr); }

// One record per context of a getTree node, depth first, parents by nesting.
void flatten_bidi_context_tree(const nlohmann::json& node, const std::optional<std::string>& parent,
                          std::vector<FrameInfo>& out) {
  auto context = json::as_str(json::member(node, "context"));
  // A node without a string context id is dropped along with its whole subtree, since its children
  // would have no parent id to point to.
  if (!context) return;
  out.push_back(FrameInfo{.frame_id = std::string(*context),
                          .parent_frame_id = parent,
                          .name = std::string(),
                          .url = std::string(json::as_str(json::member(node, "url")).value_or(""))});
  const nlohmann::json& children = json::member(node, "children");
  if (!children.is_array()) return;
  // The parent is pushed before this recursion, so it precedes its children in the list. For A
  // holding B and D, with C inside B, the result is A, B, C, D with parents none, A, B, A.
  for (const auto& child : children) flatten_bidi_context_tree(child, std::string(*context), out);
}

}  // namespace

AnyElement bidi_any_element(BidiElement element) { return AnyElement(AnyElement::Bidi{std::move(element)}); }

// Only a failed evaluation is an error; a missing or non-string result gives an empty optional
// inside a successful Result.
rt::Task<Result<std::optional<std::string>>> bidi_title(BidiPage page) {
  auto value = co_await page.evaluate("document.title", *page.context_id);
  if (!value) co_return std::unexpected(std::move(value.error()));
  if (*value) {
    if (auto text = json::as_str(**value)) co_return std::optional<std::string>(std::string(*text));
  }
  co_return std::optional<std::string>();
}

rt::Task<Result<nlohmann::json>> bidi_evaluate(BidiPage page, std::string expression) {
  auto value = co_await page.evaluate(std::move(expression), *page.context_id);
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return bidi_value_or_null(std::move(*value));
}

rt::Task<Result<nlohmann::json>> bidi_evaluate_in_frame(BidiPage page, std::string expression, std::string frame_id) {
  // The page's own context skips this preparation. A child frame must first reach the interactive
  // state and then have the engine ensured, because the expression may rely on it; if that fails,
  // the expression is never sent.
  if (frame_id != *page.context_id) {
    co_await page.wait_for_interactive(frame_id);
    auto injected = co_await page.ensure_engine_in(frame_id);
    if (!injected) co_return std::unexpected(std::move(injected.error()));
  }
  auto value = co_await page.evaluate(std::move(expression), std::move(frame_id));
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return bidi_value_or_null(std::move(*value));
}

rt::Task<Result<AnyElement>> bidi_evaluate_to_element(BidiPage page, std::string expression,
                                                      std::optional<std::string> frame_id) {
  auto element = co_await page.evaluate_to_element(std::move(frame_id), std::move(expression));
  if (!element) co_return std::unexpected(std::move(element.error()));
  co_return bidi_any_element(std::move(*element));
}

rt::Task<Result<std::vector<FrameInfo>>> bidi_frame_tree(BidiPage page) {
  // Rooting the query at this page's context keeps other tabs out of the answer.
  nlohmann::json params = {{"root", *page.context_id}};
  auto tree = co_await page.send_command("browsingContext.getTree", std::move(params));
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  const nlohmann::json& contexts = json::member(*tree, "contexts");
  if (!contexts.is_array()) co_return std::unexpected(CoreError::protocol("browsingContext.getTree", "missing contexts"));
  std::vector<FrameInfo> frames;
  // Entries at the top of the reply have no parent, which is how the loop below tells them from
  // child frames.
  for (const auto& entry : contexts) flatten_bidi_context_tree(entry, std::nullopt, frames);
  // Child frames take their window.name.
  for (auto& frame : frames) {
    if (!frame.parent_frame_id) continue;
    auto name = co_await page.evaluate("window.name", frame.frame_id);
    // A name that cannot be read leaves the field empty instead of failing the whole tree. The
    // reads run one after another, so each child frame costs a round trip.
    if (!name || !*name) continue;
    if (auto text = json::as_str(**name); text && !text->empty()) frame.name = std::string(*text);
  }
  co_return frames;
}

rt::Task<Result<AnyElement>> bidi_element_from_marker(BidiPage page, int64_t marker) {
  // The selector expression below goes through the engine handle, so the engine has to be present
  // before it is evaluated.
  auto ready = co_await page.ensure_engine();
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  // Marker 7, for example, gives [data-zqref='7'], which matches the element carrying that
  // attribute value.
  std::string selector = fmt::format("[data-zqref='{}']", marker);
  auto expression = sel_one_expression(selector, kEngineHandle, false);
  if (!expression) co_return std::unexpected(std::move(expression.error()));
  auto element = co_await page.evaluate_to_element(std::nullopt, std::move(*expression));
  // Every failure of the lookup, whatever its cause, reaches the caller as an invalid-selector
  // error carrying this selector.
  if (!element) co_return std::unexpected(CoreError::invalid_selector(std::move(selector), "no element found"));
  co_return bidi_any_element(std::move(*element));
}

rt::Task<Result<void>> bidi_call_js_fn(BidiElement element, std::string declaration) {
  auto called = co_await bidi_element_call(element, std::move(declaration));
  // Only a protocol error with this exact prefix is reworded: "BiDi element call_fn parse: X"
  // becomes "BiDi element call_js_fn parse: X". The match depends on the text produced by the
  // element call, so the two must change together.
  if (!called) {
    // The element call's reader names itself; this operation's own words.
    if (const auto* p = called.error().get_if<CoreError::Protocol>();
        p && p->message.starts_with("BiDi element call_fn parse: "))
      co_return std::unexpected(CoreError::protocol(
          "script.callFunction",
          "BiDi element call_js_fn parse: " + p->message.substr(std::string_view("BiDi element call_fn parse: ").size())));
    co_return std::unexpected(std::move(called.error()));
  }
  co_return Result<void>{};
}

// Best effort: the outcome of the call is discarded, so the caller gets success even when the
// scroll did not happen.
rt::Task<Result<void>> bidi_scroll_into_view(BidiElement element) {
  (void)co_await bidi_element_send_call(element, std::string(kScrollFunction));
  co_return Result<void>{};
}

// Scrolls, measures, clicks and then types, in that order. Scrolling moves the element's
// rectangle, so measuring first would aim the click at its old position.
rt::Task<Result<void>> bidi_type_text(BidiElement element, std::string text) {
  (void)co_await bidi_element_send_call(element, std::string(kScrollFunction));
  auto box = co_await bidi_element_call(element, std::string(kBoxFunction));
  if (!box) co_return std::unexpected(std::move(box.error()));
  if (!*box) co_return std::unexpected(CoreError::protocol("script.callFunction", "Element bounding box returned null"));
  // A missing or non-numeric member counts as 0 rather than failing.
  auto number = [&](std::string_view key) { return json::as_f64(json::member(**box, key)).value_or(0.0); };
  // The click goes to the middle of the box: x 100 with w 40 gives 120, and y 50 with h 20 gives
  // 60.
  const double x = number("x") + number("w") * 0.5;
  const double y = number("y") + number("h") * 0.5;
  const BidiTransport& transport = element.session->transport;
  auto clicked = co_await transport.send("input.performActions", bidi_click_actions(*element.context_id, x, y));
  if (!clicked) co_return std::unexpected(std::move(clicked.error()));
  // The key actions name only the context, not the element, so the text goes wherever focus is.
  // That is why the click must have succeeded first.
  auto typed = co_await transport.send("input.performActions", bidi_type_actions(*element.context_id, text));
  if (!typed) co_return std::unexpected(std::move(typed.error()));
  co_return Result<void>{};
}

// A missing or non-string result becomes an empty string; only a failed evaluation is an error.
rt::Task<Result<std::string>> bidi_content(BidiPage page) {
  auto markup = co_await page.evaluate("document.documentElement.outerHTML", *page.context_id);
  if (!markup) co_return std::unexpected(std::move(markup.error()));
  if (*markup) {
    if (auto text = json::as_str(**markup)) co_return std::string(*text);
  }
  co_return std::string();
}

rt::Task<Result<void>> bidi_set_content(BidiPage page, std::string html, std::optional<std::string> frame_id) {
  // The markup travels as an argument: no markup can change what the function does.
  std::string context = frame_id && !frame_id->empty() ? std::move(*frame_id) : *page.context_id;
  // An empty frame id counts as none and targets the page's own context. The function returns
  // nothing useful, so no promise is awaited and no handle to the result is kept.
  nlohmann::json params = {
      {"functionDeclaration", "(html) => { document.open(); document.write(html); document.close(); }"},
      {"arguments", nlohmann::json::array({nlohmann::json{{"type", "string"}, {"value", std::move(html)}}})},
      {"target", {{"context", std::move(context)}}},
      {"awaitPromise", false},
      {"resultOwnership", "none"}};
  auto written = co_await page.send_command("script.callFunction", std::move(params));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return Result<void>{};
}

// The shared id is dereferenced unchecked, so the element must have one; the handle is optional
// and is copied only when present.
rt::Task<Result<RemoteHandle>> bidi_remote_handle(BidiElement element) {
  co_return RemoteHandle(RemoteHandle::Bidi{
      *element.shared_id, element.handle ? std::optional<std::string>(*element.handle) : std::nullopt});
}

rt::Task<void> bidi_remove_data_collector(BidiPage page) {
  std::optional<std::string> collector;
  {
    // Taking the id and clearing it under one lock means a second call finds nothing and sends
    // nothing. The scope ends before the co_await, so the mutex is not held while the coroutine is
    // suspended.
    std::lock_guard lk(page.data_collector->mutex);
    collector = std::exchange(page.data_collector->text, std::nullopt);
  }
  if (!collector) co_return;
  nlohmann::json params = {{"collector", *collector}};
  // Sent after the close: the page's own sending is shut by then.
  (void)co_await page.session->transport.send("network.removeDataCollector", std::move(params));
}

// The way back from bidi_remote_handle, using the shared id alone. A handle of another backend or
// one with an empty shared id gives nullopt.
std::optional<AnyElement> bidi_element_of_handle(const BidiPage& page, const RemoteHandle& handle) {
  const auto* h = handle.get_if<RemoteHandle::Bidi>();
  if (!h || h->shared_id.empty()) return std::nullopt;
  return bidi_any_element(page.element(h->shared_id));
}

}  // namespace kestrune
