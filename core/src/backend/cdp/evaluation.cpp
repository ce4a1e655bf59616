#include "backend/cdp/evaluation.hpp"

#include <fmt/format.h>

#include "backend/cdp/engine.hpp"
#include "backend/cdp/frame_sessions.hpp"
#include "backend/cdp/reply.hpp"

namespace kestrune {

namespace {

// The default context of a frame, looked up under the table's read lock.
rt::Task<std::optional<std::int64_t>> context_of(CdpPage page, std::string frame_id) {
  auto table = co_await page.execution_contexts->read();
  auto it = table->find(frame_id);
  if (it == table->end()) co_return std::nullopt;
  co_return it->second;
}

// A frame without a known context: one the browser runs in another process
// and whose own session is not (or no longer) attached cannot be reached, any
// other may just not be loaded.
CoreError no_context_error(const CdpPage& page, const std::string& frame_id) {
  const bool own_session = page.frame_sessions && page.frame_sessions->of_frame(frame_id);
  if (!own_session && page.out_of_process_frames && page.out_of_process_frames->contains(frame_id))
    return CoreError::backend(fmt::format(
        "frame '{}' runs in another process of a connected browser (the browser isolates sites) and its own "
        "session is not attached",
        frame_id));
  return CoreError::backend(
      fmt::format("No execution context found for frame '{}'. Frame may not be loaded yet.", frame_id));
}

rt::Task<Result<std::optional<nlohmann::json>>> evaluate_task(CdpPage page, std::string expression) {
  nlohmann::json params{{"expression", std::move(expression)}, {"returnByValue", true}, {"awaitPromise", true}};
  auto reply = co_await page.send("Runtime.evaluate", std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_evaluation_value(*reply);
}

rt::Task<Result<std::optional<nlohmann::json>>> evaluate_in_frame_task(CdpPage own, std::string frame_id,
                                                                       std::string expression) {
  // A frame the browser runs in another process answers through its own session.
  CdpPage page = page_for_frame(own, frame_id);
  auto context = co_await context_of(page, frame_id);
  if (!context) co_return std::unexpected(no_context_error(page, frame_id));
  nlohmann::json params{{"expression", std::move(expression)},
                        {"contextId", *context},
                        {"returnByValue", true},
                        {"awaitPromise", true}};
  auto reply = co_await page.send("Runtime.evaluate", std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_evaluation_value(*reply);
}

rt::Task<Result<CdpElement>> evaluate_to_element_task(CdpPage own, std::string expression,
                                                      std::optional<std::string> frame_id) {
  CdpPage page = frame_id ? page_for_frame(own, *frame_id) : own;
  // A child frame's expression runs in that frame or nowhere.
  std::optional<std::int64_t> context;
  if (frame_id) {
    context = co_await context_of(page, *frame_id);
    if (!context) co_return std::unexpected(no_context_error(page, *frame_id));
  }
  nlohmann::json params{{"expression", std::move(expression)}, {"returnByValue", false}};
  if (context) params["contextId"] = *context;
  auto reply = co_await page.send("Runtime.evaluate", std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  note_reply_objects(own, page, *reply);
  auto object_id = read_element_object_id(*reply);
  if (!object_id) co_return std::unexpected(std::move(object_id.error()));
  co_return CdpElement::from_object_id(page.transport, page.session_id, std::move(*object_id));
}

rt::Task<Result<void>> install_engine_task(CdpPage page) {
  if (page.engine_installed->load()) co_return Result<void>();
  nlohmann::json params{{"source", cdp_engine_source()}, {"runImmediately", true}};
  auto reply = co_await page.send("Page.addScriptToEvaluateOnNewDocument", std::move(params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  page.engine_installed->store(true);
  co_return Result<void>();
}

rt::Task<Result<std::string>> engine_handle_task(CdpPage page) {
  auto installed = co_await install_engine_task(page);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  co_return std::string(kEngineHandle);
}

// The page record a call goes through: the frame's session, or without a
// frame the session whose call answered the first handle's object.
CdpPage page_for_call(const CdpPage& page, const std::optional<std::string>& frame_id, const UtilityCall& call) {
  if (frame_id) return page_for_frame(page, *frame_id);
  if (!call.handles.empty())
    if (const auto* handle = call.handles.front().get_if<UtilityHandle::Cdp>())
      return page_for_object(page, handle->object_id);
  return page;
}

rt::Task<Result<UtilityResult>> call_utility_task(CdpPage own, std::optional<std::string> frame_id,
                                                  UtilityCall call) {
  CdpPage page = page_for_call(own, frame_id, call);
  std::optional<std::int64_t> context;
  if (frame_id) {
    context = co_await context_of(page, *frame_id);
    if (!context) co_return std::unexpected(no_context_error(page, *frame_id));
  }
  // Built first, so a foreign handle or an unwritable value fails before
  // anything is sent, the engine's registration included.
  auto command = utility_command(call, context);
  if (!command) co_return std::unexpected(std::move(command.error()));
  // Registered once per page: later calls go straight to their command.
  if (!page.engine_installed->load()) {
    auto installed = co_await install_engine_task(page);
    if (!installed) co_return std::unexpected(std::move(installed.error()));
  }
  auto reply = co_await page.send(std::move(command->method), std::move(command->params));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  note_reply_objects(own, page, *reply);
  co_return cdp_utility_call_result(*reply, call.ret_val);
}

}  // namespace

rt::Task<Result<std::optional<nlohmann::json>>> evaluate(const CdpPage& page, std::string expression) {
  return evaluate_task(page, std::move(expression));
}

rt::Task<Result<std::optional<nlohmann::json>>> evaluate_in_frame(const CdpPage& page, std::string frame_id,
                                                                  std::string expression) {
  return evaluate_in_frame_task(page, std::move(frame_id), std::move(expression));
}

rt::Task<Result<CdpElement>> evaluate_to_element(const CdpPage& page, std::string expression,
                                                 std::optional<std::string> frame_id) {
  return evaluate_to_element_task(page, std::move(expression), std::move(frame_id));
}

rt::Task<Result<void>> install_engine(const CdpPage& page) { return install_engine_task(page); }

rt::Task<Result<std::string>> engine_handle(const CdpPage& page) { return engine_handle_task(page); }

rt::Task<Result<UtilityResult>> call_utility_evaluate(const CdpPage& page, std::optional<std::string> frame_id,
                                                      UtilityCall call) {
  return call_utility_task(page, std::move(frame_id), std::move(call));
}

bool start_utility_evaluate(const CdpPage& page, const UtilityCall& call,
                            const std::function<std::move_only_function<void(Result<UtilityResult>)>()>& make_done) {
  // What the task would do first (the engine's registration, a closed page's
  // refusal, a command that cannot be written) stays with the task.
  if (!call.handles.empty() || !page.engine_installed->load()) return false;
  const std::string params = utility_evaluate_params(call);
  const bool ret_val = call.ret_val;
  return page.try_send_now("Runtime.evaluate", params, [&] {
    return CdpTransport::ReplyCallback([done = make_done(), ret_val](Result<nlohmann::json> reply) mutable {
      if (!reply) {
        done(std::unexpected(std::move(reply.error())));
        return;
      }
      done(cdp_utility_call_result(*reply, ret_val));
    });
  });
}

}  // namespace kestrune
