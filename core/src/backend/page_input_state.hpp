#pragma once
// Per-page state of a backend page's input, exposed functions, request
// interception and emulation, held by the page record behind shared handles.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "network/route.hpp"
#include "runtime/lock.hpp"
#include "runtime/runtime.hpp"
#include "values/context_options.hpp"

namespace kestrune {

struct MousePoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const MousePoint&, const MousePoint&) = default;
};

// The page's last mouse position (CSS pixels of the viewport).
struct LockedMousePosition {
  std::mutex mutex;
  std::optional<MousePoint> point;
};

// A function exposed to the page: takes the call's arguments and produces one
// JSON value (JSON null included); it has no failure.
using ExposedFunction = std::function<rt::Task<nlohmann::json>(std::vector<nlohmann::json> args)>;
using BindingTable = rt::RwLock<std::unordered_map<std::string, std::shared_ptr<const ExposedFunction>>>;

// The screen size (CSS pixels) a context's options gave the page; a viewport
// the page sets itself keeps it.
struct LockedScreenSize {
  std::mutex mutex;
  std::optional<std::pair<std::int64_t, std::int64_t>> size;
};

using RouteTable = rt::RwLock<std::vector<RouteEntry>>;
using CredentialsCell = rt::RwLock<std::optional<HttpCredentials>>;

}  // namespace kestrune
