/*
 * Connects functions held in the shared table page.bindings to names on the page's window object.
 * Exposing stores the function, registers a preload script for later documents, then runs the same
 * declaration in each browsing context that getTree lists at that moment. Removing erases the
 * table entry and deletes the name in the listed contexts. Calls into single contexts are best
 * effort: their results are dropped, so of the browser's answers only the one to the preload
 * script can make exposing fail.
 */
#include "backend/bidi/bindings.hpp"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/bidi/page.hpp"
#include "util/json.hpp"

namespace kestrune {

namespace {

using Json = nlohmann::json;

// The page's browsing context and its frames, parents first.
void collect_contexts(const Json& nodes, std::vector<std::string>& out) {
  if (!nodes.is_array()) return;
  for (const auto& node : nodes) {
    // A node without a string id is skipped, but its children are still visited.
    if (auto context = json::as_str(json::member(node, "context"))) out.emplace_back(*context);
    collect_contexts(json::member(node, "children"), out);
  }
}

rt::Task<std::vector<std::string>> page_contexts(BidiPage page) {
  std::vector<std::string> contexts;
  Json params = {{"root", *page.context_id}};
  auto tree = co_await page.send_command("browsingContext.getTree", std::move(params));
  if (tree) collect_contexts(json::member(*tree, "contexts"), contexts);
  // A failed or empty tree falls back to the page's own context, so callers get at least one id.
  if (contexts.empty()) contexts.push_back(*page.context_id);
  co_return contexts;
}

}  // namespace

// Doubled braces are fmt escapes. For "add", a page call add(1, 2) logs
// {"__lumo_call":"add","id":"…","args":[1,2]}. The resolver is parked before the log, with reject
// attached to it, so one entry can settle the promise either way.
std::string bidi_binding_declaration(std::string_view name) {
  return fmt::format(
      "() => {{ const name = {}; window[name] = (...args) => new Promise((resolve, reject) => {{ "
      "const id = Math.random().toString(36).slice(2) + Date.now().toString(36); "
      "window.__lumo_exposed = window.__lumo_exposed || {{}}; resolve.reject = reject; "
      "window.__lumo_exposed[id] = resolve; console.log(JSON.stringify({{__lumo_call: name, id, args}})); }}); }}",
      json::quote(name));
}

rt::Task<Result<void>> bidi_expose_binding(BidiPage page, std::string name, ExposedFunction function) {
  // Stored first: a document that starts with the preload script may call at once.
  {
    auto table = co_await page.bindings->write();
    (*table)[name] = std::make_shared<const ExposedFunction>(std::move(function));
  }
  const std::string declaration = bidi_binding_declaration(name);
  Json preload = {{"functionDeclaration", declaration}, {"contexts", Json::array({*page.context_id})}};
  auto added = co_await page.send_command("script.addPreloadScript", std::move(preload));
  if (!added) {
    auto table = co_await page.bindings->write();
    table->erase(name);
    co_return std::unexpected(std::move(added.error()));
  }
  // Listed after the preload script is registered: a document that loads in between gets the name
  // from the script, and one that gets both merely has it assigned twice.
  auto contexts = co_await page_contexts(page);
  for (const auto& context : contexts) {
    Json define = {{"functionDeclaration", declaration},
                   {"target", {{"context", context}}},
                   {"awaitPromise", false},
                   {"resultOwnership", "none"}};
    (void)co_await page.send_command("script.callFunction", std::move(define));
  }
  co_return Result<void>{};
}

rt::Task<Result<void>> bidi_remove_binding(BidiPage page, std::string name) {
  {
    auto table = co_await page.bindings->write();
    table->erase(name);
  }
  // Quoting makes any name work as a key: a-b becomes delete window["a-b"].
  const std::string expression = fmt::format("delete window[{}]", json::quote(name));
  auto contexts = co_await page_contexts(page);
  for (const auto& context : contexts) (void)co_await page.evaluate(expression, context);
  co_return Result<void>{};
}

}  // namespace kestrune
