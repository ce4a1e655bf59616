#pragma once
// A handle on one CDP connection, over the pipe or a WebSocket. Copies share
// the connection; the connection's writer stops once every copy is gone.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

class CdpRouter;

namespace detail {
struct CdpConnection;
}

class WeakCdpTransport;

// Awaits a command and keeps only whether it succeeded.
rt::Task<Result<void>> discard_reply(rt::Task<Result<nlohmann::json>> command);

class CdpTransport {
 public:
  CdpTransport() = default;

  // Sends one command (in a session when `session_id` is given) and awaits its
  // result: the reply's `result`, a Protocol error for an error reply, Timeout
  // after the reply deadline (counted from the moment the command was queued),
  // TargetClosed when the connection has ended.
  rt::Task<Result<nlohmann::json>> send_command(std::string method, nlohmann::json params,
                                                std::optional<std::string> session_id = std::nullopt) const;

  // What hears a command's result when it is sent without a task.
  using ReplyCallback = std::move_only_function<void(Result<nlohmann::json>)>;
  // Sends one command, its parameters given as the text of a JSON object, at
  // once from the calling thread when the connection is the pipe and its
  // writer is free; the callback `make_callback` makes then
  // hears, exactly once and on whichever thread has it, what send_command
  // would answer. False, with nothing sent and `make_callback` not called,
  // when the command cannot leave at once: the caller sends it the usual way.
  bool try_send_now(std::string_view method, std::string_view params_text, std::optional<std::string_view> session_id,
                    const std::function<ReplyCallback()>& make_callback) const;

  const std::shared_ptr<CdpRouter>& router() const;
  explicit operator bool() const { return conn_ != nullptr; }

  // A handle that does not keep the connection alive (for tasks the connection
  // itself owns, such as resuming attached targets).
  WeakCdpTransport weak() const;

 protected:
  friend class WeakCdpTransport;
  explicit CdpTransport(std::shared_ptr<detail::CdpConnection> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<detail::CdpConnection> conn_;
};

class WeakCdpTransport {
 public:
  WeakCdpTransport() = default;
  // The connection while some strong handle still holds it.
  std::optional<CdpTransport> lock() const {
    if (auto conn = conn_.lock()) return CdpTransport(std::move(conn));
    return std::nullopt;
  }

 private:
  friend class CdpTransport;
  explicit WeakCdpTransport(std::weak_ptr<detail::CdpConnection> conn) : conn_(std::move(conn)) {}
  std::weak_ptr<detail::CdpConnection> conn_;
};

inline WeakCdpTransport CdpTransport::weak() const { return WeakCdpTransport(conn_); }

}  // namespace kestrune
