/*
 * Connects three handler lists of a browser context to one page's events. The constructor adds a
 * filtered hook to each list and keeps the ids, which remove() later uses to take the hooks out
 * again.
 */
#include "backend/page_event_hooks.hpp"

namespace kestrune {

PageEventHooks::PageEventHooks(EventTaskContext events, std::function<std::weak_ptr<PageState>()> page,
                               PageEventLists lists)
    : lists_(std::move(lists)) {
  // The page is asked for at each record, so it may be set after the hooks exist. Neither side
  // ordering before the other means both weak pointers share one owner; this needs no lock() and
  // works for an expired page too.
  auto of_this_page = [page = std::move(page)](const std::weak_ptr<PageState>& owner) {
    if (!page) return false;
    auto mine = page();
    return !owner.owner_before(mine) && !mine.owner_before(owner);
  };
  dialog_ = lists_.dialogs->add_handler(event_hook<Dialog>(
      events, "dialog", PageEvent::Kind::Dialog, [of_this_page](const Dialog& d) { return of_this_page(d.page); }));
  chooser_ = lists_.file_choosers->push(event_hook<FileChooser>(
      events, "filechooser", PageEvent::Kind::FileChooser,
      [of_this_page](const FileChooser& c) { return of_this_page(c.page); }));
  download_ = lists_.downloads->handlers.push(event_hook<Download>(
      events, "download", PageEvent::Kind::Download,
      [of_this_page](const Download& d) { return of_this_page(d.page()); }));
}

PageEventHooks::~PageEventHooks() { remove(); }

void PageEventHooks::remove() {
  {
    // The flag makes removal happen once, so the destructor can follow an explicit remove(). The
    // lists are called after the mutex is released.
    std::lock_guard lk(mutex_);
    if (removed_) return;
    removed_ = true;
  }
  lists_.dialogs->remove_handler(dialog_);
  lists_.file_choosers->remove(chooser_);
  lists_.downloads->handlers.remove(download_);
}

}  // namespace kestrune
