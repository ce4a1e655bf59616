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

// What a function exposed to the page answers: a JSON value (JSON null
// included), undefined (no value), or the message of an error that the page's
// promise rejects with.
struct BindingAnswer {
  std::optional<nlohmann::json> value;
  std::optional<std::string> error;
  BindingAnswer(nlohmann::json v) : value(std::move(v)) {}  // NOLINT: a value is an answer
  static BindingAnswer undefined() { return BindingAnswer(); }
  static BindingAnswer failure(std::string message) {
    BindingAnswer a;
    a.error = std::move(message);
    return a;
  }

 private:
  BindingAnswer() = default;
};

// A function exposed to the page: takes the call's arguments and answers them.
// Its calls are made in the order the page made them (the work a function does
// before handing back its task is in that order); the answers are awaited apart.
using ExposedFunction = std::function<rt::Task<BindingAnswer>(std::vector<nlohmann::json> args)>;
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
