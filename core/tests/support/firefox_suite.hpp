#pragma once
// A test suite that shares one headless Firefox among its tests: started
// before the first test, stopped after the last. Each test fails (CI) or is
// skipped when Firefox is not installed.
#include <gtest/gtest.h>

#include <optional>

#include "backend/dispatch.hpp"
#include "support/firefox.hpp"
#include "support/run_task.hpp"

namespace test_support {

class FirefoxSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (firefox_present()) browser_ = new kestrune::AnyBrowser(launch_firefox());
  }
  static void TearDownTestSuite() {
    if (browser_) run(browser_->stop(std::nullopt));
    delete browser_;
    browser_ = nullptr;
  }
  void SetUp() override { NEED_FIREFOX(); }
  // A new page of the default user context, its event tasks running.
  static kestrune::AnyPage page() { return new_firefox_page(*browser_); }

  inline static kestrune::AnyBrowser* browser_ = nullptr;
};

}  // namespace test_support
