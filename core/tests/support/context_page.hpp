#pragma once
// A page of a launched browser's "default" context, opened the way the context
// opens its pages.
#include "browser/browser.hpp"
#include "error.hpp"
#include "page/page.hpp"
#include "runtime/runtime.hpp"

namespace test_support {

// Launches the test Chromium (its executable and test flags) as the context
// "default" of a new browser; waits for it. Not on a runtime thread.
kestrune::Result<kestrune::Browser> launch_test_chromium();

// Opens about:blank in the "default" context: the page's event tasks run on the
// context's handler lists, the page is in the context's list as its current
// page, and its page errors reach the context's channel.
kestrune::rt::Task<kestrune::Result<kestrune::Page>> open_default_context_page(kestrune::Browser browser);

}  // namespace test_support
