#pragma once
// An in-process CDP peer for tests: every command sent through its transport is
// recorded and answered at once by a function of the test.
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/cdp/transport.hpp"

namespace test_support {

class RecordingCdp {
 public:
  // Given the command ({"id", "method", "params", "sessionId"?}), returns the
  // reply without its id: {"result": ...} or {"error": {...}}.
  using Answer = std::function<nlohmann::json(const nlohmann::json& command)>;

  explicit RecordingCdp(Answer answer);
  ~RecordingCdp();
  RecordingCdp(const RecordingCdp&) = delete;
  RecordingCdp& operator=(const RecordingCdp&) = delete;

  const kestrune::CdpTransport& transport() const { return transport_; }
  // The commands received so far, in order.
  std::vector<nlohmann::json> commands() const;
  // Those of them with this method, in order.
  std::vector<nlohmann::json> commands(std::string_view method) const;
  // [method, params] of every command, params {} when absent.
  std::vector<nlohmann::json> calls() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  kestrune::CdpTransport transport_;
  std::function<void()> abort_;
};

// The answer {"result": {}} to any command.
inline nlohmann::json empty_result(const nlohmann::json&) { return {{"result", nlohmann::json::object()}}; }

}  // namespace test_support
