// The core page's event listeners, kept in its backend page's event hub.
#include "page/page.hpp"

namespace kestrune {

std::uint64_t Page::on(std::string name, PageListener listener) const {
  ensure_event_enabled(name);
  return backend().event_hub()->on(std::move(name), std::move(listener));
}

std::uint64_t Page::once(std::string name, PageListener listener) const {
  ensure_event_enabled(name);
  return backend().event_hub()->once(std::move(name), std::move(listener));
}

bool Page::off(std::uint64_t id) const { return backend().event_hub()->remove_listener(id); }

void Page::remove_all_listeners() const {
  const auto& hub = backend().event_hub();
  for (std::uint64_t id : hub->listeners->ids()) hub->remove_listener(id);
}

}  // namespace kestrune
