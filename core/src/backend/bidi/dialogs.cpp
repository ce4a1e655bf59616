// A Firefox page's user prompts, file dialogs and downloads: each becomes the
// core's record on the browser context's lists, answered through the page's
// connection.
#include "backend/bidi/dialogs.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace kestrune {

namespace {

DialogResponder prompt_reply(std::shared_ptr<const BidiSession> session, std::shared_ptr<const std::string> context) {
  // The captures live in the closure and not in the coroutine's frame, so the responder has to
  // stay alive until the task it returned has finished. Sharing the session and the context id
  // lets it answer after the event handler is gone.
  return [session = std::move(session), context = std::move(context)](DialogAction action) -> rt::Task<Result<void>> {
    Json params = {{"context", *context}, {"accept", action.accept}};
    // The text is sent only with an accept; for a dismissed prompt it is dropped.
    if (action.accept && action.prompt_text) params["userText"] = *action.prompt_text;
    auto reply = co_await session->transport.send("browsingContext.handleUserPrompt", std::move(params));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return Result<void>{};
  };
}

rt::Task<Result<void>> refuse_cancel() {
  co_return std::unexpected(CoreError::unsupported(
      "Download.cancel is not supported on the BiDi backend: Firefox's BiDi implementation has no "
      "browser.cancelDownload command"));
}

}  // namespace

bool bidi_path_inside(const std::string& file, const std::string& folder) {
  namespace fs = std::filesystem;
  // A relative path would be resolved against this process's working directory, which says nothing
  // about where Firefox saved the file, so it counts as outside.
  if (file.empty() || folder.empty() || !fs::path(file).is_absolute()) return false;
  std::error_code ec;
  // Both paths are resolved in the same way, so a folder reached through a symbolic link still
  // matches and ".." parts are gone before the comparison. The weak form accepts a path whose last
  // parts do not exist. A path that cannot be resolved counts as outside.
  const fs::path f = fs::weakly_canonical(fs::path(file), ec);
  if (ec) return false;
  const fs::path d = fs::weakly_canonical(fs::path(folder), ec);
  if (ec) return false;
  // Comparing whole path components keeps a sibling with the same prefix out: against /d, the file
  // /d/a.txt gives "a.txt" and is inside, /d2/a.txt gives "../d2/a.txt" and is outside, and /d
  // itself gives "." and is outside.
  const fs::path rel = f.lexically_relative(d);
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

// hooks_ is built from the members page_ and lists_, as the parameters have been moved from by
// then. It must stay declared after both of them.
BidiPromptEvents::BidiPromptEvents(BidiPage page, PageEventLists lists,
                                   std::shared_ptr<rt::RwLock<std::vector<DialogLogEntry>>> dialog_log)
    : page_(std::move(page)),
      lists_(std::move(lists)),
      dialog_log_(std::move(dialog_log)),
      hooks_(page_.cells.event_context, [slot = page_.cells.page_slot] { return slot.get(); }, lists_) {}

BidiPromptEvents::~BidiPromptEvents() { lists_.downloads->end_downloads_of(page_.cells.page_slot.get()); }

bool BidiPromptEvents::handles(std::string_view method) {
  return method == "browsingContext.userPromptOpened" || method == "input.fileDialogOpened" ||
         method == "browsingContext.downloadWillBegin" || method == "browsingContext.downloadEnd";
}

// Has to cover the same four methods as handles(); another method falls through without effect.
// Only the prompt branch can suspend, as it waits for the log's lock.
rt::Task<void> BidiPromptEvents::handle(const std::string& method, const Json& params, const std::string& context) {
  if (method == "browsingContext.userPromptOpened")
    co_await prompt_opened(params);
  else if (method == "input.fileDialogOpened")
    file_dialog_opened(params, context);
  else if (method == "browsingContext.downloadWillBegin")
    download_will_begin(params);
  else if (method == "browsingContext.downloadEnd")
    download_end(params);
}

rt::Task<void> BidiPromptEvents::prompt_opened(const Json& params) {
  std::string type = std::string(json::as_str(json::member(params, "type")).value_or("alert"));
  std::string message = json::string_or(json::member(params, "message"));
  auto dialog = std::make_shared<Dialog>(message, json::string_or(json::member(params, "defaultValue")),
                                         prompt_reply(page_.session, page_.context_id), page_.cells.page_slot.get(),
                                         lists_.dialogs, dialog_type_from_text(type));
  // The dialog is dispatched before the log's lock is awaited, so a busy log does not hold the
  // dialog back. The Dialog got a copy of the message because the log entry takes the original
  // afterwards.
  dispatch_dialog(lists_.dialogs, dialog);
  if (!dialog_log_) co_return;
  auto log = co_await dialog_log_->write();
  log->push_back(DialogLogEntry{std::move(type), std::move(message), "dispatched"});
}

void BidiPromptEvents::file_dialog_opened(const Json& params, const std::string& context) {
  auto shared_id = json::as_str(json::member(params, {"element", "sharedId"}));
  // The shared id is the only way to reach the input later, so an event without one gives no
  // chooser.
  if (!shared_id || shared_id->empty()) return;
  auto page = page_.cells.page_slot.get();
  if (page.expired()) return;
  // The input lives in the context the event names (an iframe's own): its
  // element is reached there.
  page_.remember_handle_context(std::string(*shared_id), context);
  auto chooser = std::make_shared<FileChooser>();
  chooser->object_id = std::string(*shared_id);
  // A missing or non-boolean member reads as a single-file chooser.
  chooser->multiple = json::member(params, "multiple") == Json(true);
  chooser->page = std::move(page);
  dispatch_file_chooser(*lists_.file_choosers, chooser);
}

void BidiPromptEvents::download_will_begin(const Json& params) {
  auto navigation = json::as_str(json::member(params, "navigation"));
  // The navigation id is the key under which download_end looks the download up; without it the
  // end could not be matched to this start.
  if (!navigation || navigation->empty()) return;
  auto page = page_.cells.page_slot.get();
  if (page.expired()) return;
  auto download = Download::create(
      std::move(page), std::string(*navigation), json::string_or(json::member(params, "url")),
      json::string_or(json::member(params, "suggestedFilename")), page_.downloads_dir->path().native(), refuse_cancel);
  lists_.downloads->push(download);
}

void BidiPromptEvents::download_end(const Json& params) {
  auto navigation = json::as_str(json::member(params, "navigation"));
  if (!navigation) return;
  auto download = lists_.downloads->take(*navigation);
  // An end whose start was not recorded, for example because the page had expired, has nothing to
  // finish.
  if (!download) return;
  // A missing status counts as complete, but the download still succeeds only if the file path
  // passes the checks below.
  const std::string status = std::string(json::as_str(json::member(params, "status")).value_or("complete"));
  if (status == "canceled") {
    download->finish(std::nullopt, std::string("canceled"));
    return;
  }
  // Only a file in the user context's own folder is the download's: anything
  // else would hand out (or later delete) a file the context does not own.
  auto file = json::as_str(json::member(params, "filepath"));
  if (!file) {
    download->finish(std::nullopt, std::string("download ended without a saved file"));
    return;
  }
  if (!bidi_path_inside(std::string(*file), download->downloads_folder())) {
    download->finish(std::nullopt, fmt::format("download saved outside its downloads folder: {}", *file));
    return;
  }
  download->finish(std::string(*file), std::nullopt);
}

}  // namespace kestrune
