#include "backend/bidi/page.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/engine_startup.hpp"
#include "util/json.hpp"

namespace kestrune {

BidiPage BidiPage::create(std::shared_ptr<const BidiSession> session, std::string context_id, std::string user_context,
                          std::shared_ptr<AsyncTempDir> downloads_dir) {
  return BidiPage{
      .session = std::move(session),
      .context_id = std::make_shared<const std::string>(std::move(context_id)),
      .user_context = std::make_shared<const std::string>(std::move(user_context)),
      .cells = PageCells::fresh(),
      .injected_contexts = std::make_shared<InjectedContexts>(),
      .downloads_dir = std::move(downloads_dir),
      .tasks = std::make_shared<BidiPageTasks>(),
  };
}

namespace {

// The browsing context a command names, directly or as its target.
std::string_view command_context(const Json& params) {
  if (auto context = json::as_str(json::member(params, "context"))) return *context;
  return json::as_str(json::member(params, {"target", "context"})).value_or("");
}

// What a page's command answers for the reply the connection gave it.
Result<Json> page_reply(const PageGone& gone, const CloseReason& close_reason, bool own_context, Result<Json> reply) {
  if (!reply && gone.is_set() && reply.error().is_target_closed())
    return std::unexpected(CoreError::target_closed(close_reason.get()));
  // Firefox answers "no such frame" for a browsing context that is gone: the
  // page's own one gone is the page closed.
  if (!reply && own_context) {
    if (const auto* p = reply.error().get_if<CoreError::Protocol>(); p && p->message.starts_with("BiDi error 'no such frame'"))
      return std::unexpected(CoreError::target_closed(p->message));
  }
  return reply;
}

rt::Task<Result<Json>> send_page_command(BidiPage page, std::string method, Json params) {
  const bool own_context = command_context(params) == *page.context_id;
  // A command waits no longer than its page lives: Firefox answers nothing
  // more for a page closed while its own script never yields.
  auto reply = co_await page.session->transport.send(std::move(method), std::move(params), page.gone);
  co_return page_reply(*page.gone, *page.cells.close_reason, own_context, std::move(reply));
}

}  // namespace

// A closed page sends nothing: its commands fail with TargetClosed at once
// (what is tidied up after the close goes through the session's transport).
rt::Task<Result<Json>> BidiPage::send_command(std::string method, Json params) const {
  if (cells.closed->load(std::memory_order_acquire)) co_return std::unexpected(cells.closed_error());
  co_return co_await send_page_command(*this, std::move(method), std::move(params));
}

bool BidiPage::try_send_now(std::string_view method, std::string_view params_text,
                            const std::function<BidiTransport::ReplyCallback()>& make_callback) const {
  if (cells.closed->load(std::memory_order_acquire)) return false;
  return session->transport.try_send_now(method, params_text, gone, [&] {
    return BidiTransport::ReplyCallback(
        [gone = gone, close_reason = cells.close_reason, done = make_callback()](Result<Json> reply) mutable {
          done(page_reply(*gone, *close_reason, true, std::move(reply)));
        });
  });
}

namespace {

rt::Task<Result<void>> inject(BidiPage page, std::string context) {
  if (page.injected_contexts->contains(context)) co_return Result<void>{};
  // The engine object itself stays in the page: the reply carries no copy of it.
  Json params = {{"expression", engine_startup_script()},
                 {"target", {{"context", context}}},
                 {"awaitPromise", true},
                 {"resultOwnership", "none"},
                 {"serializationOptions", {{"maxObjectDepth", 0}}}};
  auto reply = co_await page.send_command("script.evaluate", std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (json::as_str(json::member(*reply, "type")) == "exception") {
    auto text = json::as_str(json::member(*reply, {"exceptionDetails", "text"}));
    co_return std::unexpected(
        CoreError::evaluation(fmt::format("engine set-up failed: {}", text.value_or("unknown exception"))));
  }
  page.injected_contexts->insert(std::move(context));
  co_return Result<void>{};
}

rt::Task<Result<std::string>> engine_global_of(BidiPage page) {
  auto ready = co_await page.ensure_engine();
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  co_return std::string(kEngineHandle);
}

}  // namespace

rt::Task<Result<void>> BidiPage::inject_engine(std::string context) const { return inject(*this, std::move(context)); }

rt::Task<Result<std::string>> BidiPage::engine_global() const { return engine_global_of(*this); }

std::optional<std::string> find_context_for_user_context(const Json& contexts, std::size_t& pos,
                                                         const std::string& user_context) {
  if (!contexts.is_array()) return std::nullopt;
  while (pos < contexts.size()) {
    const Json& entry = contexts[pos++];
    if (!entry.is_object()) continue;
    if (json::as_str(json::member(entry, "userContext")) != user_context) continue;
    if (auto context = json::as_str(json::member(entry, "context"))) return std::string(*context);
  }
  return std::nullopt;
}

}  // namespace kestrune
