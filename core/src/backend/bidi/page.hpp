#pragma once
// The page of the Firefox backend: one top-level browsing context of the
// shared BiDi connection and the state its operations share. Every member is
// shared, so a copy is the same page.
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "backend/async_tempdir.hpp"
#include "backend/bidi/session.hpp"
#include "backend/page_cells.hpp"
#include "error.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

// The browsing contexts the page-side engine was set up in since their last
// new document. The lock is held for one look-up or change at a time.
class InjectedContexts {
 public:
  bool contains(const std::string& context) const;
  void insert(std::string context);
  void erase(const std::string& context);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::set<std::string> contexts_;
};

// The page's event task, ended when the last copy of the page goes.
class BidiPageTasks {
 public:
  ~BidiPageTasks();
  // Keeps the task's handle; a page's task is started once.
  bool start(rt::JoinHandle<void> task);
  bool running() const;

 private:
  mutable std::mutex mutex_;
  std::optional<rt::JoinHandle<void>> task_;
};

struct BidiPage {
  std::shared_ptr<const BidiSession> session;
  std::shared_ptr<const std::string> context_id;
  // The page's user context: "default" or a context made for a browser context.
  std::shared_ptr<const std::string> user_context;
  // Closed flag, event hub, core page slot and frame cache.
  PageCells cells;
  std::shared_ptr<InjectedContexts> injected_contexts;
  // The downloads folder of the page's user context, shared by its pages.
  std::shared_ptr<AsyncTempDir> downloads_dir;
  std::shared_ptr<BidiPageTasks> tasks;

  // A page record for a browsing context; nothing is sent.
  static BidiPage create(std::shared_ptr<const BidiSession> session, std::string context_id, std::string user_context,
                         std::shared_ptr<AsyncTempDir> downloads_dir);

  // One command on the page's connection; its result.
  rt::Task<Result<nlohmann::json>> send_command(std::string method, nlohmann::json params) const;

  // Sets up the page-side engine in the browsing context (the page's own or
  // one of its frames) unless it was already set up there since its last new
  // document. An exception thrown while it is set up fails with Evaluation.
  rt::Task<Result<void>> inject_engine(std::string context) const;
  rt::Task<Result<void>> ensure_engine() const { return inject_engine(*context_id); }
  rt::Task<Result<void>> ensure_engine_in(std::string context) const { return inject_engine(std::move(context)); }
  // After ensure_engine: the engine's page-side name, "window.__zq".
  rt::Task<Result<std::string>> engine_global() const;
};

// The expression that sets up the engine in a document at most once.
std::string bidi_engine_injection();

// The next top-level browsing context of user context `user_context` in a
// browsingContext.getTree "contexts" list, from `pos` on; `pos` moves past it.
std::optional<std::string> find_context_for_user_context(const nlohmann::json& contexts, std::size_t& pos,
                                                         const std::string& user_context);

// Starts the page's event task: it keeps the engine marks current and closes
// the page when its browsing context is destroyed. Once per page.
void spawn_bidi_page_events(const BidiPage& page);

}  // namespace kestrune
