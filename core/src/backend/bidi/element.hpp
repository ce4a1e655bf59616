#pragma once
// A node of a Firefox page, known by its shared id in the browsing context
// that owns it.
#include <memory>
#include <string>

#include "backend/bidi/session.hpp"

namespace kestrune {

struct BidiElement {
  std::shared_ptr<const std::string> shared_id;
  // The handle that holds the node in its realm, when the call that found it
  // made one: releasing the element disowns it.
  std::shared_ptr<const std::string> handle;
  std::shared_ptr<const BidiSession> session;
  std::shared_ptr<const std::string> context_id;
};

}  // namespace kestrune
