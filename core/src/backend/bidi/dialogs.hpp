#pragma once
// A Firefox page's dialogs, file choosers and downloads, as its event task
// hands them to the browser context's handler lists.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/bidi/page.hpp"
#include "backend/page_event_hooks.hpp"

namespace kestrune {

// What the page's event task keeps for these events: the context's lists, the
// page's hooks on them and the dialog history. Its drop (the task ended: the
// page closed or the connection went) removes the hooks and fails the page's
// downloads still under way with the closed text, since their end will not be
// heard.
class BidiPromptEvents {
 public:
  BidiPromptEvents(BidiPage page, PageEventLists lists,
                   std::shared_ptr<rt::RwLock<std::vector<DialogLogEntry>>> dialog_log);
  BidiPromptEvents(const BidiPromptEvents&) = delete;
  BidiPromptEvents& operator=(const BidiPromptEvents&) = delete;
  ~BidiPromptEvents();

  // Whether `method` is a prompt, file-dialog or download event.
  static bool handles(std::string_view method);
  // Handles one such event of browsing context `context` (the page's or one
  // of its frames').
  rt::Task<void> handle(const std::string& method, const nlohmann::json& params, const std::string& context);

 private:
  rt::Task<void> prompt_opened(const nlohmann::json& params);
  void file_dialog_opened(const nlohmann::json& params, const std::string& context);
  void download_will_begin(const nlohmann::json& params);
  void download_end(const nlohmann::json& params);

  BidiPage page_;
  PageEventLists lists_;
  std::shared_ptr<rt::RwLock<std::vector<DialogLogEntry>>> dialog_log_;
  PageEventHooks hooks_;
};

// Whether `file` (a path Firefox reports) lies inside `folder`.
bool bidi_path_inside(const std::string& file, const std::string& folder);

}  // namespace kestrune
