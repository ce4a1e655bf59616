#pragma once
// The hooks through which a browser context's dialogs, file choosers and
// downloads become the events of the page they belong to.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "events/dialog.hpp"
#include "events/download.hpp"
#include "events/file_chooser.hpp"

namespace kestrune {

// The handler lists a browser context shares with the event tasks of its pages.
struct PageEventLists {
  std::shared_ptr<DialogList> dialogs;
  std::shared_ptr<FileChooserList> file_choosers;
  std::shared_ptr<DownloadList> downloads;
};

// One hook on each list: a record of the page that `page` names is published
// as that page's "dialog", "filechooser" or "download" event while the page
// has a listener of that name (and is then taken). The hooks stay until
// remove() or the drop of the object.
class PageEventHooks {
 public:
  PageEventHooks(EventTaskContext events, std::function<std::weak_ptr<PageState>()> page, PageEventLists lists);
  PageEventHooks(const PageEventHooks&) = delete;
  PageEventHooks& operator=(const PageEventHooks&) = delete;
  ~PageEventHooks();
  void remove();

 private:
  std::mutex mutex_;
  bool removed_ = false;
  PageEventLists lists_;
  std::uint64_t dialog_ = 0;
  std::uint64_t chooser_ = 0;
  std::uint64_t download_ = 0;
};

}  // namespace kestrune
