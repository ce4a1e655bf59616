#pragma once
// One WebDriver BiDi connection over a WebSocket: numbered commands written as
// JSON text frames, each reply handed to the command that waits for it, and
// every event published to every subscriber. Copies share the connection.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/flag.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

class WsConnection;

// One event as the connection publishes it: the method text as sent (escape
// sequences not decoded) and a copy of the message's "params" (null without).
struct BidiEvent {
  std::string method;
  std::shared_ptr<const nlohmann::json> params;
};
using BidiEventReceiver = rt::broadcast::Receiver<BidiEvent>;

class BidiTransport {
 public:
  // Room of the event channel: a receiver further behind loses the oldest events.
  static constexpr std::size_t kEventSlots = 4096;
  // Room of the outgoing queue: senders wait when it is full.
  static constexpr std::size_t kOutgoingSlots = 128;
  // How long a command waits for its reply once it is queued.
  static constexpr std::uint64_t kReplyTimeoutMs = 60000;

  BidiTransport() = default;

  // Takes over an open WebSocket connection and starts its reader and writer.
  static BidiTransport start(WsConnection connection);

  // Sends one command and waits for its reply: the reply's "result" (null
  // without one); Protocol "BiDi error '<code>': <message>" for an error reply
  // (also "parse_error" for a reply that is no JSON); TargetClosed "BiDi
  // transport closed (browser exited)" once the connection has ended; Timeout
  // after kReplyTimeoutMs. With `gone`, the command stops waiting once that
  // flag is set (the end of what it works on): TargetClosed "BiDi command
  // abandoned: its target is gone".
  rt::Task<Result<nlohmann::json>> send(std::string method, nlohmann::json params,
                                        std::shared_ptr<rt::Flag> gone = nullptr) const;

  // Who hears the reply of a command sent without a task.
  using ReplyCallback = std::move_only_function<void(Result<nlohmann::json>)>;
  // Sends one command, its parameters already written as a JSON object's
  // text, at once from this thread when nobody else is writing to the
  // connection. The callback `make_callback` makes hears exactly once, on
  // whichever thread has it, what send() would answer (a reply read for a
  // host in its place among the host's turns). False, with nothing sent and
  // `make_callback` not called, when the connection cannot take it now or
  // `gone` is already set: send() then does the work.
  bool try_send_now(std::string_view method, std::string_view params_text, const std::shared_ptr<rt::Flag>& gone,
                    const std::function<ReplyCallback()>& make_callback) const;

  // A receiver of every event published from now on. Once the connection has
  // ended the receiver ends too (after what was buffered for it).
  BidiEventReceiver subscribe() const;

  // Whether the connection's reader has ended.
  bool is_closed() const;

  explicit operator bool() const { return state_ != nullptr; }

  struct State;

 private:
  explicit BidiTransport(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Receives the next event, skipping over events lost to lag; none once the
// channel has ended.
rt::Task<std::optional<BidiEvent>> next_bidi_event(BidiEventReceiver& events);

}  // namespace kestrune
