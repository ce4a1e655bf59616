#pragma once
// Headless Firefox behind the core's Browser, for tests that drive core pages
// of browser contexts: one browser shared by a suite.
#include <gtest/gtest.h>

#include <optional>

#include "browser/browser.hpp"
#include "browser/browser_context.hpp"
#include "page/page.hpp"
#include "support/firefox.hpp"

namespace test_support {

class FirefoxBrowserSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  static const kestrune::Browser& browser() { return *browser_; }
  // A new page of a new browser context made with `options`; throws when it
  // cannot be made.
  static kestrune::Page context_page(std::optional<kestrune::BrowserContextOptions> options = std::nullopt);

 private:
  inline static std::optional<kestrune::Browser> browser_;
};

}  // namespace test_support
