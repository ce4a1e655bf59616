#pragma once
// Waits for a page's dialog, file chooser or download, and reading their outcome.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "page/armed_event_waits.hpp"
#include "page/event_waits.hpp"

namespace test_support {

// The record of that kind, or null (the wait failed, or gave another kind).
template <class T>
std::shared_ptr<T> event_of(const kestrune::Result<kestrune::HandlerEvent>& r) {
  if (!r) return nullptr;
  auto* p = std::get_if<std::shared_ptr<T>>(&*r);
  return p ? *p : nullptr;
}

// Why event_of gave null: the wait's error text, or "another kind of event".
inline std::string describe(const kestrune::Result<kestrune::HandlerEvent>& r) {
  return r ? "another kind of event" : r.error().text();
}

// A wait for the page's next event of that kind, armed before this returns.
inline kestrune::rt::JoinHandle<kestrune::Result<kestrune::HandlerEvent>> arm_event_wait(
    const kestrune::Page& page, std::string name, std::uint64_t timeout_ms = 15000) {
  return kestrune::rt::spawn(kestrune::start_page_event_wait(page, std::move(name), timeout_ms));
}

}  // namespace test_support
