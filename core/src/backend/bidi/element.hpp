#pragma once
// A node of a Firefox page, known by its shared id in the browsing context
// that owns it.
#include <memory>
#include <string>

#include "backend/bidi/session.hpp"

namespace kestrune {

struct BidiElement {
  std::shared_ptr<const std::string> shared_id;
  std::shared_ptr<const BidiSession> session;
  std::shared_ptr<const std::string> context_id;
};

}  // namespace kestrune
