/*
 * Converts the backend's name for a page object into the form a utility call takes, and writes
 * debug texts for handles and call results. A RemoteHandle is converted before printing, so both
 * handle types share one text format.
 */
#include "values/remote_handle.hpp"

#include "util/debug_text.hpp"

namespace kestrune {

UtilityHandle RemoteHandle::to_utility_handle() const {
  return std::visit(
      [](const auto& h) -> UtilityHandle {
        using T = std::decay_t<decltype(h)>;
        if constexpr (std::is_same_v<T, Cdp>) {
          return UtilityHandle::Cdp{h.object_id};
        } else if constexpr (std::is_same_v<T, Bidi>) {
          return UtilityHandle::Bidi{h.shared_id, h.handle};
        } else {
          // WebKit is reached by elimination, so a further alternative in the variant would fall
          // in here unless it gets its own branch.
          return UtilityHandle::WebKit{h.object_id};
        }
      },
      value_);
}

std::string debug_text(const RemoteHandle& h, bool multiline) {
  return debug_text(h.to_utility_handle(), multiline);
}

std::string debug_text(const UtilityResult& r, bool ml) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, UtilityResult::Value>) {
          return debug_variant("Value", {debug_text(v.value, ml)}, ml);
        } else {
          return debug_record("Handle", {{"handle", debug_text(v.handle, ml)}, {"is_element", debug_of(v.is_element)}},
                              ml);
        }
      },
      r.value());
}

}  // namespace kestrune
