#pragma once
// A headless Debian Chromium launched through the library with one page open,
// for tests of page operations. Closing the browser (also on drop) removes its
// process group and temporary profile.
#include <memory>
#include <string>

#include "backend/cdp/page.hpp"
#include "backend/dispatch.hpp"
#include "browser.hpp"
#include "util/json.hpp"

namespace test_support {

template <class T>
T run_task(kestrune::rt::Task<T> task) {
  auto joined = kestrune::rt::block_on(std::move(task));
  if (!joined) throw std::runtime_error("task failed: " + joined.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*joined);
}

class LivePage {
 public:
  // Launches the browser and opens a page in a new browser context (or in the
  // default one); throws when that fails.
  explicit LivePage(bool own_context = true);
  ~LivePage();
  LivePage(const LivePage&) = delete;
  LivePage& operator=(const LivePage&) = delete;

  const kestrune::CdpPage& page() const { return *page_->cdp(); }
  // Another page in the same browser context.
  kestrune::AnyPage new_page() const;

  // Navigates and waits for the load event; throws on failure.
  void go(const std::string& url) const;
  // Runtime.evaluate by value (promises awaited) in the main frame.
  nlohmann::json eval(const std::string& expression) const;

 private:
  std::optional<kestrune::Browser> browser_;
  std::optional<std::string> context_id_;
  std::optional<kestrune::AnyPage> page_;
};

}  // namespace test_support
