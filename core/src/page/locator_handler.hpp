#pragma once
// A handler that locator actions run first while its locator is visible.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"

namespace kestrune {

class Locator;

// Called with the handler's locator; what it ends with is not looked at.
using LocatorHandlerFn = std::function<rt::Task<void>(const Locator&)>;

struct LocatorHandler {
  std::string selector;
  std::optional<std::uint32_t> times;  // remaining runs; none: unlimited
  std::shared_ptr<const LocatorHandlerFn> handler;
  std::uint64_t id = 0;
  bool no_wait_after = false;
};

}  // namespace kestrune
