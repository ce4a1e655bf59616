#pragma once
// A backend-neutral page whose CDP session talks to an in-process recording
// peer (target "T", session "S").
#include <optional>
#include <string>
#include <utility>

#include "backend/cdp/page.hpp"
#include "backend/dispatch/dispatch.hpp"
#include "support/recording_cdp.hpp"

namespace test_support {

inline kestrune::AnyPage recording_page(const RecordingCdp& peer,
                                        std::optional<std::string> context_id = std::nullopt) {
  auto page = kestrune::CdpPage::create({.transport = peer.transport(),
                                         .target_id = "T",
                                         .session_id = std::string("S"),
                                         .browser_context_id = std::move(context_id)})
                  .value();
  return kestrune::AnyPage(kestrune::AnyPage::CdpPipe{std::move(page)});
}

}  // namespace test_support
