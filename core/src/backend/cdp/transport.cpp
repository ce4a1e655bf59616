#include "backend/cdp/transport.hpp"

#include <fmt/format.h>

#include "backend/cdp/connection.hpp"
#include "util/text.hpp"

namespace kestrune {

namespace {

rt::Task<Result<nlohmann::json>> send_on(std::shared_ptr<detail::CdpConnection> conn, std::string method,
                                         nlohmann::json params, std::optional<std::string> session_id) {
  if (!conn) co_return std::unexpected(CoreError::not_connected());
  auto prepared = conn->router->prepare_command(
      session_id ? std::optional<std::string_view>(*session_id) : std::nullopt, method, params);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  std::string message = std::move(prepared->bytes);
  const bool pipe = conn->kind == detail::CdpConnection::Kind::Pipe;
  if (!pipe) {
    message.pop_back();  // the NUL only ends messages on the pipe
    if (auto checked = text::check_utf8(message); !checked) {
      co_return std::unexpected(CoreError::backend(fmt::format("UTF-8: {}", checked.error().text())));
    }
  }
  auto sent = conn->pipe ? co_await outbox_send(conn->pipe, std::move(message))
                        : co_await conn->tx.send(std::move(message));
  if (!sent) {
    if (!pipe) co_return std::unexpected(CoreError::backend("WS writer closed"));
    // The pipe stops writing when a write fails: the browser no longer reads
    // its end, it has exited or is exiting. The reader may not have seen the
    // end yet, so the command says what the reader will say.
    co_return std::unexpected(CoreError::target_closed(
        std::string(conn->router->closed_reason().value_or(std::string(detail::kPipeClosedReason)))));
  }
  co_return co_await conn->router->await_reply(std::move(prepared->reply), std::move(method));
}

}  // namespace

rt::Task<Result<nlohmann::json>> CdpTransport::send_command(std::string method, nlohmann::json params,
                                                            std::optional<std::string> session_id) const {
  // The connection is copied now, so the task does not depend on this handle.
  return send_on(conn_, std::move(method), std::move(params), std::move(session_id));
}

bool CdpTransport::try_send_now(std::string_view method, std::string_view params_text,
                                std::optional<std::string_view> session_id,
                                const std::function<ReplyCallback()>& make_callback) const {
  if (!conn_ || !conn_->pipe || !outbox_claim(*conn_->pipe)) return false;
  std::uint64_t id = 0;
  auto text = conn_->router->prepare_callback_command(session_id, method, params_text, make_callback(), id);
  // Refused (the callback has heard why), the role goes back unused.
  if (!text) {
    outbox_write_claimed(*conn_->pipe, {});
    return true;
  }
  outbox_write_claimed(*conn_->pipe, std::move(*text));
  conn_->router->watch_reply(id);
  return true;
}

const std::shared_ptr<CdpRouter>& CdpTransport::router() const {
  static const std::shared_ptr<CdpRouter> none;
  return conn_ ? conn_->router : none;
}

rt::Task<Result<void>> discard_reply(rt::Task<Result<nlohmann::json>> command) {
  auto r = co_await std::move(command);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Result<void>{};
}

}  // namespace kestrune
