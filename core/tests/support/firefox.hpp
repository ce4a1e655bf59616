#pragma once
// Headless Firefox for tests: its path, a launch, one browser shared by a
// suite, and one evaluation by value in a page.
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/dispatch/dispatch.hpp"
#include "support/chromium.hpp"

namespace test_support {

// FIREFOX_PATH, else Debian's firefox-esr.
std::string firefox_path();
bool firefox_present();
// A launched headless Firefox; throws when it does not start.
kestrune::AnyBrowser launch_firefox(std::vector<std::string> args = {});
// A new page in `user_context` (the default one when absent) with its event
// tasks running, at `url`; throws when it cannot be made.
kestrune::AnyPage new_firefox_page(const kestrune::AnyBrowser& browser,
                                   std::optional<std::string> user_context = std::nullopt,
                                   std::string url = "about:blank");
// An expression's value in the page's document; "<error text>" on failure.
nlohmann::json firefox_value(const kestrune::AnyPage& page, std::string expression);

// A suite whose tests share one headless Firefox, started before its first
// test and stopped after its last; a test without Firefox fails (CI) or skips.
class FirefoxSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  // A new page of the shared browser at `url`.
  static kestrune::AnyPage page(std::string url = "about:blank");
  static kestrune::AnyBrowser& browser() { return *browser_; }

 private:
  inline static kestrune::AnyBrowser* browser_ = nullptr;
};

}  // namespace test_support

// Fails (CI) or skips the test when Firefox is not installed.
#define NEED_FIREFOX()                                                                    \
  do {                                                                                       \
    if (!::test_support::firefox_present()) {                                                \
      if (::test_support::browsers_required())                                               \
        GTEST_FAIL() << "firefox not found at " << ::test_support::firefox_path() << " (CI is set)"; \
      else                                                                                   \
        GTEST_SKIP() << "firefox not found at " << ::test_support::firefox_path();           \
    }                                                                                        \
  } while (0)
