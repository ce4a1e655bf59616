#pragma once
// Debian Chromium launched through the core (pipe transport), handing out CDP
// pages whose event tasks run, as the core page would start them. The browser
// is closed, and its profile removed, when the object goes.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/cdp/page.hpp"
#include "backend/dispatch/dispatch.hpp"
#include "browser/browser.hpp"
#include "error.hpp"

namespace test_support {

class ChromiumPages {
 public:
  // The launched browser, or the launch error.
  static kestrune::Result<std::unique_ptr<ChromiumPages>> launch();
  ~ChromiumPages();
  ChromiumPages(const ChromiumPages&) = delete;
  ChromiumPages& operator=(const ChromiumPages&) = delete;

  // A page made by the core (engine registered at creation), in the browser
  // context `context_id` (the default context when absent).
  kestrune::Result<kestrune::CdpPage> new_page(std::optional<std::string> context_id = std::nullopt);
  // A new browser context's id.
  kestrune::Result<std::string> create_context();
  // The browser's pages as a listing finds them (engine not registered yet).
  kestrune::Result<std::vector<kestrune::CdpPage>> list_pages();
  // The dialog, file-chooser and download lists the pages' event tasks use.
  kestrune::ContextHandlers handlers() const;

  struct Impl;

 private:
  explicit ChromiumPages(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
