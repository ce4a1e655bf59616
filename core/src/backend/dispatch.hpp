#pragma once
// The backend-neutral browser and page: one variant per backend.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/cdp/browser.hpp"
#include "backend/cdp/page.hpp"
#include "backend/page_helpers.hpp"
#include "dialog.hpp"
#include "download.hpp"
#include "error.hpp"
#include "events.hpp"
#include "file_chooser.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

enum class BackendKind : uint8_t { CdpPipe = 0, CdpRaw = 1, WebKit = 2, Bidi = 3 };

// "CdpPipe", "CdpRaw", "WebKit", "Bidi".
std::string_view backend_kind_name(BackendKind kind);

class AnyPage {
 public:
  struct CdpPipe {
    CdpPage page;
  };
  struct CdpRaw {
    CdpPage page;
  };
  using Value = std::variant<CdpPipe, CdpRaw>;

  AnyPage(Value v) : value_(std::move(v)) {}
  BackendKind kind() const;
  const Value& value() const { return value_; }
  // The CDP page of either CDP variant.
  const CdpPage* cdp() const;
  bool is_closed() const;

 private:
  Value value_;
};

class AnyBrowser {
 public:
  struct CdpPipe {
    CdpBrowser browser;
  };
  struct CdpRaw {
    CdpBrowser browser;
  };
  using Value = std::variant<CdpPipe, CdpRaw>;

  AnyBrowser(Value v) : value_(std::move(v)) {}
  BackendKind kind() const;
  const Value& value() const { return value_; }
  const CdpBrowser* cdp() const;

  // The browser's existing pages, attaching those without a session.
  rt::Task<Result<std::vector<AnyPage>>> list_pages() const;

  // A new page in the browser context `context_id` (the default context when
  // absent), set up for the core, navigated to `url` unless it is empty or
  // "about:blank".
  rt::Task<Result<AnyPage>> new_page(std::string url, std::optional<std::string> context_id,
                                     std::optional<ViewportSpec> viewport) const;

 private:
  Value value_;
};

// What a browser context shares with the event tasks of its pages: its dialog,
// file-chooser and download handlers and its logs.
struct ContextHandlers {
  std::shared_ptr<DialogList> dialogs = std::make_shared<DialogList>();
  std::shared_ptr<FileChooserList> file_choosers = std::make_shared<FileChooserList>();
  std::shared_ptr<DownloadList> downloads = std::make_shared<DownloadList>();
  ContextLogs logs;
};

// Starts the event tasks of a new page (seven for a CDP page), which keep its
// state current, publish its events and consult the context's handlers. They
// end when the page's event slot is closed or its connection ends. A page whose
// tasks already run is left alone.
void spawn_page_event_tasks(const AnyPage& page, const ContextHandlers& handlers);

}  // namespace kestrune
