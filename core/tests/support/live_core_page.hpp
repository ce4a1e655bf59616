#pragma once
// A test fixture with a live Chromium page behind a core Page and a loopback
// server for its documents: the test adds its routes in its constructor or
// before `open`, and reaches the page's main frame and its script.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "page/frame.hpp"
#include "page/locator.hpp"
#include "page/page.hpp"
#include "support/chromium.hpp"
#include "support/core_page.hpp"
#include "support/live_page.hpp"
#include "support/loopback_server.hpp"

namespace test_support {

class LiveCorePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_CHROMIUM();
    live_.emplace();
    page_.emplace(core_page(live_->any_page()));
  }

  const kestrune::Page& page() const { return *page_; }
  kestrune::Frame main() const { return page().main_frame().value(); }
  // A strict locator of the main frame.
  kestrune::Locator at(const std::string& selector) const { return main().locator(selector); }
  void open(const std::string& path) { live_->go(server_.url(path)); }
  nlohmann::json eval(const std::string& expression) { return live_->eval(expression); }

  LoopbackServer server_;
  std::optional<LivePage> live_;
  std::optional<kestrune::Page> page_;
};

}  // namespace test_support
