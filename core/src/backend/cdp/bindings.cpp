/*
 * Exposes native functions to a page as global JavaScript functions that return promises. A script
 * in the page numbers each call, keeps its promise and passes name, number and arguments as JSON
 * text through one shared protocol binding. A background task reads those calls from the session's
 * events, finds the function in the page's table and evaluates a resolve or reject expression in
 * the calling context. Exposing a name sets up this machinery on first use, then fills the table
 * before the page gets its stub.
 */
#include "backend/cdp/bindings.hpp"

#include <fmt/format.h>

#include "backend/cdp/emulation.hpp"
#include "backend/json_scan.hpp"
#include "backend/cdp/router.hpp"
#include "util/json.hpp"
#include "util/json_depth.hpp"

namespace kestrune {
namespace {

// Runs both as an init script and directly, so it returns early when already present: a second run
// would otherwise lose the waiting promises and restart the numbering. Numbers start at 1, which
// leaves 0 free for a call without a usable number: settling 0 finds no promise and does nothing.
// The binding name is spelled out here and must equal kBindingName.
constexpr std::string_view kBootstrap =
    "(()=>{if(globalThis.__zq_bc)return;const b={seq:0,cbs:{},fns:{},"
    "add(n){b.fns[n]=true;globalThis[n]=function(...a){const s=++b.seq;"
    "const p=new Promise((r,j)=>{b.cbs[s]={r,j}});globalThis.__zq_binding__(JSON.stringify({name:n,seq:s,args:a}));return p}},"
    "del(n){delete b.fns[n];delete globalThis[n]},"
    "resolve(s,v){const c=b.cbs[s];if(c){delete b.cbs[s];c.r(v)}},"
    "reject(s,e){const c=b.cbs[s];if(c){delete b.cbs[s];c.j(new Error(e))}}};"
    "globalThis.__zq_bc=b})()";

// The transport is held weakly, so the long-running event task does not keep the connection alive
// by itself.
struct BindingTask {
  WeakCdpTransport transport;
  std::optional<std::string> session_id;
  std::shared_ptr<BindingTable> bindings;
};

// Without a context id the parameter is left out and the browser picks the page's default context.
// A failed evaluation is ignored, as the calling context may have gone in the meantime.
rt::Task<void> evaluate_in(BindingTask t, std::string expression, std::optional<std::int64_t> context_id) {
  auto transport = t.transport.lock();
  if (!transport) co_return;
  Json params = {{"expression", std::move(expression)}};
  if (context_id) params["contextId"] = *context_id;
  auto r = co_await transport->send_command("Runtime.evaluate", std::move(params), t.session_id);
  (void)r;
}

// Waits for one call's answer and settles its promise in the context that made it.
rt::Task<void> answer_call(BindingTask t, std::int64_t seq, rt::Task<BindingAnswer> answering,
                           std::optional<std::int64_t> context_id) {
  BindingAnswer answer = co_await std::move(answering);
  co_await evaluate_in(t, binding_answer_expression(seq, answer), context_id);
}

rt::Task<void> binding_task(BindingTask t, CdpEventReceiver events) {
  for (;;) {
    auto ev = co_await next_session_event(events, t.session_id);
    if (!ev) co_return;
    const Json& message = **ev;
    const Json& params = json::member(message, "params");
    // The subscription is by event method alone, so calls of other bindings arrive here too.
    if (json::as_str(json::member(params, "name")) != std::optional<std::string_view>(kBindingName)) continue;
    auto payload = json::as_str(json::member(params, "payload")).value_or("{}");
    // Call numbers are counted per context: two frames can both have a call 1, and only this id
    // tells their promises apart.
    std::optional<std::int64_t> context_id = json::as_i64(json::member(params, "executionContextId"));
    BindingCall call = parse_binding_payload(payload);
    if (call.error) {
      rt::spawn(evaluate_in(t, binding_answer_expression(call.seq, BindingAnswer::failure(*call.error)), context_id))
          .detach();
      continue;
    }
    std::shared_ptr<const ExposedFunction> function;
    {
      // The pointer is copied out so the table is released before the function is called, and
      // removing the name meanwhile does not destroy the function during that call.
      auto table = co_await t.bindings->read();
      if (auto it = table->find(call.name); it != table->end()) function = it->second;
    }
    if (!function) {
      rt::spawn(evaluate_in(t, binding_reject_expression(call.seq, call.name), context_id)).detach();
      continue;
    }
    // The functions are called in the order the page made the calls; each
    // answer is awaited on its own, so a function that waits on another
    // exposed call does not hold that call back.
    rt::Task<BindingAnswer> answering = (*function)(std::move(call.args));
    rt::spawn(answer_call(t, call.seq, std::move(answering), context_id)).detach();
  }
}

rt::Task<Result<void>> install(const CdpPage& page) {
  // Subscribed before the binding exists, so no early call is missed.
  auto events = page.transport.router()->subscribe_method("Runtime.bindingCalled");
  Json params = {{"name", std::string(kBindingName)}};
  auto added = co_await discard_reply(page.send("Runtime.addBinding", std::move(params)));
  if (!added) co_return added;
  // The init script covers documents loaded later, the evaluation below the one already open.
  auto script = co_await add_init_script(page, std::string(kBootstrap));
  if (!script) co_return std::unexpected(std::move(script.error()));
  auto now = co_await discard_reply(evaluate_expression(page, std::string(kBootstrap)));
  if (!now) co_return now;
  BindingTask task{page.transport.weak(), *page.session_id, page.bindings};
  rt::spawn(binding_task(std::move(task), std::move(events))).detach();
  co_return Result<void>{};
}

}  // namespace

std::string_view binding_bootstrap_script() { return kBootstrap; }

// JSON escaping makes any text a valid literal: a"b becomes "a\"b". Non-ASCII characters are
// written as escapes, and invalid UTF-8 becomes a replacement character instead of throwing.
std::string js_string_literal(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

namespace {

// Gives 0 for a number that is missing, negative, fractional or above INT64_MAX: 7 stays 7, while
// -1, 7.5 and 9223372036854775808 all give 0.
std::int64_t payload_call_number(const Json& seq) {
  if (seq.is_number_unsigned()) {
    auto n = seq.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n);
  } else if (seq.is_number_integer() && seq.get<std::int64_t>() >= 0) {
    return seq.get<std::int64_t>();
  }
  return 0;
}

// A top-level member of a payload that did not read as a whole.
Json payload_member(std::string_view payload, std::string_view key) {
  auto raw = json_scan::find_field(payload, key);
  if (!raw) return Json();
  // The small depth limit suffices for a name or a number; a value nested deeper reads as null.
  auto v = json::parse(*raw, {.max_depth = 1});
  return v ? std::move(*v) : Json();
}

}  // namespace

BindingCall parse_binding_payload(std::string_view payload) {
  BindingCall call;
  // The arguments sit two levels down ({"args":[...]}): each may nest as deep
  // as any value the library reads.
  auto parsed = json::parse(payload, {.max_depth = json::kMaxDepth + 2});
  if (!parsed) {
    // Text that is not valid JSON gives an empty name and number 0, without an error.
    if (!json::is_too_deep(parsed.error())) return call;
    // Answered as a failed call: its name and number are read from the top level alone.
    call.name = std::string(json::as_str(payload_member(payload, "name")).value_or(""));
    call.seq = payload_call_number(payload_member(payload, "seq"));
    call.error = json::too_deep_text();
    return call;
  }
  Json& v = *parsed;
  if (!v.is_object()) return call;
  call.name = std::string(json::as_str(json::member(v, "name")).value_or(""));
  call.seq = payload_call_number(json::member(v, "seq"));
  if (auto args = v.find("args"); args != v.end() && args->is_array()) {
    // Taken by reference so the arguments are moved out of the parsed payload, not copied.
    auto& items = args->get_ref<Json::array_t&>();
    call.args.reserve(items.size());
    for (auto& item : items) call.args.push_back(std::move(item));
  }
  return call;
}

std::string binding_resolve_expression(std::int64_t seq, const Json& value) {
  return fmt::format("globalThis.__zq_bc.resolve({}, {})", seq,
                     value.dump(-1, ' ', true, Json::error_handler_t::replace));
}

// An error wins over a value. No value resolves to undefined, whereas a JSON null resolves to
// null.
std::string binding_answer_expression(std::int64_t seq, const BindingAnswer& answer) {
  if (answer.error) return fmt::format("globalThis.__zq_bc.reject({}, {})", seq, js_string_literal(*answer.error));
  if (!answer.value) return fmt::format("globalThis.__zq_bc.resolve({}, undefined)", seq);
  return binding_resolve_expression(seq, *answer.value);
}

std::string binding_reject_expression(std::int64_t seq, std::string_view name) {
  return fmt::format("globalThis.__zq_bc.reject({}, {})", seq,
                     js_string_literal(fmt::format("Function not found: {}", name)));
}

rt::Task<Result<void>> expose_binding(const CdpPage& page, std::string name, ExposedFunction function) {
  if (!page.binding_installed->exchange(true)) {
    auto r = co_await install(page);
    if (!r) co_return r;
  }
  {
    // Stored before the page gets its stub, so the first call already finds the function. Exposing
    // a name again replaces its function.
    auto table = co_await page.bindings->write();
    (*table)[name] = std::make_shared<const ExposedFunction>(std::move(function));
  }
  std::string add = fmt::format("globalThis.__zq_bc.add({})", js_string_literal(name));
  auto script = co_await add_init_script(page, add);
  if (!script) co_return std::unexpected(std::move(script.error()));
  co_return co_await discard_reply(evaluate_expression(page, std::move(add)));
}

rt::Task<Result<void>> remove_binding(const CdpPage& page, std::string name) {
  {
    // Erased before the page's stub goes, so a call arriving in between is rejected as not found.
    // Calls already being answered still settle, because the page's del leaves their promises in
    // place.
    auto table = co_await page.bindings->write();
    table->erase(name);
  }
  std::string del = fmt::format("if(globalThis.__zq_bc)globalThis.__zq_bc.del({})", js_string_literal(name));
  co_return co_await discard_reply(evaluate_expression(page, std::move(del)));
}

}  // namespace kestrune
