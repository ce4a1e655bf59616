#pragma once
// A headless Debian Chromium launched through the core with one page open, for
// tests of page operations on a live page. The browser is closed, and its
// profile and temporary folder removed, when the object goes.
#include <memory>
#include <optional>
#include <string>

#include "backend/cdp/page.hpp"
#include "backend/dispatch/dispatch.hpp"
#include "support/chromium_pages.hpp"
#include "support/run_task.hpp"
#include "util/json.hpp"

namespace test_support {

class LivePage {
 public:
  // Launches the browser and opens a page in a new browser context (or in the
  // default one); throws when that fails.
  explicit LivePage(bool own_context = true);
  LivePage(const LivePage&) = delete;
  LivePage& operator=(const LivePage&) = delete;

  const kestrune::CdpPage& page() const { return *page_; }
  // The same page behind the backend-neutral interface.
  const kestrune::AnyPage& any_page() const { return *any_page_; }
  // Another page in the same browser context.
  kestrune::CdpPage new_page() const;

  // Navigates and waits for the load event; throws on failure.
  void go(const std::string& url) const;
  // Runtime.evaluate by value (promises awaited) in the main frame; a thrown
  // exception gives {"thrown": details}.
  nlohmann::json eval(const std::string& expression) const;

 private:
  std::unique_ptr<ChromiumPages> browser_;
  std::optional<std::string> context_id_;
  std::optional<kestrune::CdpPage> page_;
  std::optional<kestrune::AnyPage> any_page_;
};

}  // namespace test_support
