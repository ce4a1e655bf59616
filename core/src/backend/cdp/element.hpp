#pragma once
// An element of a Chromium page, known by its DOM node id, its remote object
// id, or both. Copies share one state: an object id resolved through any copy
// serves them all.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/cdp/transport.hpp"
#include "error.hpp"
#include "values/remote_handle.hpp"
#include "runtime/lock.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

class CdpElement {
 public:
  struct State {
    std::optional<std::int64_t> node_id;
    std::shared_ptr<const std::string> object_id;
  };

  // An element that evaluation returned: its object id only.
  static CdpElement from_object_id(CdpTransport transport, std::shared_ptr<const std::optional<std::string>> session_id,
                                   std::string object_id);
  // An element that a DOM query returned: its node id only.
  static CdpElement from_node_id(CdpTransport transport, std::shared_ptr<const std::optional<std::string>> session_id,
                                 std::int64_t node_id);

  // The remote object id, resolved from the node id with `DOM.resolveNode` on
  // first use and then kept.
  rt::Task<Result<std::shared_ptr<const std::string>>> object_id() const;
  // The element's page object as a handle (`Cdp` with the object id).
  rt::Task<Result<RemoteHandle>> remote_handle() const;
  // Runs a function declaration with the element as `this`. An exception
  // thrown by the function fails with Evaluation.
  rt::Task<Result<void>> call_function(std::string function_declaration) const;
  // The same, awaiting a returned promise, with the result by value (nothing
  // for undefined).
  rt::Task<Result<std::optional<nlohmann::json>>> call_function_value(std::string function_declaration) const;

  const CdpTransport& transport() const { return transport_; }
  // The session every command of the element goes to (absent: the browser target).
  const std::shared_ptr<const std::optional<std::string>>& session_id() const { return session_id_; }
  // The shared state (node id, object id) behind its lock.
  const std::shared_ptr<rt::Mutex<State>>& state() const { return state_; }

 private:
  CdpElement(CdpTransport transport, std::shared_ptr<const std::optional<std::string>> session_id, State state);

  CdpTransport transport_;
  std::shared_ptr<const std::optional<std::string>> session_id_;
  std::shared_ptr<rt::Mutex<State>> state_;
};

}  // namespace kestrune
