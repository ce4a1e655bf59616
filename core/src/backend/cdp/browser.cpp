#include "backend/cdp/browser.hpp"

#include <fmt/format.h>

#include "backend/cdp/page.hpp"
#include "backend/cdp/router.hpp"
#include "backend/cdp/ws.hpp"
#include "util/output_tail.hpp"
#include "util/process.hpp"

namespace kestrune {

void TargetSessions::insert(const std::string& target_id, std::optional<std::string> session_id) {
  std::lock_guard lk(mutex);
  map[target_id] = std::move(session_id);
}

std::optional<std::optional<std::string>> TargetSessions::find(const std::string& target_id) {
  std::lock_guard lk(mutex);
  auto it = map.find(target_id);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::expected<CreateContextResult, JsonError> CreateContextResult::from_json(const Json& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct CreateContextResult"));
  const Json* id = json::find(v, "browserContextId");
  if (!id) return std::unexpected(json::missing_field("browserContextId"));
  if (!id->is_string()) return std::unexpected(json::invalid_type(*id, "a string"));
  return CreateContextResult{id->get<std::string>()};
}

namespace {

std::string product_of(const Json& version) {
  if (auto p = json::as_str(json::member(version, "product"))) return std::string(*p);
  return "Unknown";
}

bool has_text(const Json& v, std::string_view key) {
  auto s = json::as_str(json::member(v, key));
  return s && !s->empty();
}

rt::Task<void> resume_attached_targets(CdpEventReceiver events, WeakCdpTransport weak,
                                       std::shared_ptr<TargetSessions> sessions,
                                       std::shared_ptr<std::atomic<uint64_t>> pages_in_creation,
                                       std::shared_ptr<OutOfProcessFrames> out_of_process_frames) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      if (event.error().kind == rt::broadcast::RecvError::Kind::Lagged) continue;
      co_return;
    }
    const Json& msg = **event;
    const Json& params = json::member(msg, "params");
    // A frame's target has the frame's id.
    if (const Json& frame = json::member(params, "targetInfo"); json::as_str(json::member(frame, "type")) == "iframe")
      if (auto id = json::as_str(json::member(frame, "targetId"))) out_of_process_frames->add(std::string(*id));
    if (json::as_bool(json::member(params, "waitingForDebugger")) != true) continue;
    auto session_id = json::as_str(json::member(params, "sessionId"));
    if (!session_id) continue;
    const Json& info = json::member(params, "targetInfo");
    // A frame target attached through a page's session (or one of its frame
    // sessions) is that page's to set up and release.
    if (auto parent = json::as_str(json::member(msg, "sessionId"));
        parent && json::as_str(json::member(info, "type")) == std::optional<std::string_view>("iframe") &&
        out_of_process_frames->is_host(std::string(*parent)))
      continue;
    // A page attached to the browser session without an opener may be a page
    // that is being created here: its creator releases it after its set-up.
    // Frames and workers arrive in their page's session; popups have an opener.
    if (json::find(msg, "sessionId") == nullptr && json::as_str(json::member(info, "type")) == "page" &&
        !has_text(info, "openerId")) {
      // A page recorded under this very session is its creator's to release;
      // one recorded under another session (a listing attached it again)
      // still waits on this one.
      auto target_id = json::as_str(json::member(info, "targetId"));
      auto recorded = target_id ? sessions->find(std::string(*target_id)) : std::nullopt;
      if (recorded ? *recorded == *session_id : pages_in_creation->load() > 0) continue;
    }
    auto transport = weak.lock();
    if (!transport) co_return;
    (void)co_await transport->send_command("Runtime.runIfWaitingForDebugger", Json::object(),
                                           std::string(*session_id));
  }
}

}  // namespace

void remove_chromium_singleton_folder(const std::filesystem::path& profile) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path socket = fs::read_symlink(profile / "SingletonSocket", ec);
  if (ec || socket.empty()) return;
  fs::path folder = socket.parent_path();
  const std::string name = folder.filename().native();
  if (!name.starts_with("org.chromium.Chromium.") && !name.starts_with(".org.chromium.Chromium.")) return;
  if (folder.parent_path() != fs::temp_directory_path(ec)) return;
  fs::remove_all(folder, ec);
}

namespace {

// Stops a browser whose set-up failed, before its profile folder goes.
rt::Task<void> stop_launched(ChildProcessRecord& child, const std::optional<AsyncTempDir>& temp_dir) {
  co_await child.kill_and_wait();
  if (!temp_dir) co_return;
  auto cleanup = [folder = temp_dir->path()] { remove_chromium_singleton_folder(folder); };
  co_await rt::spawn_blocking(std::move(cleanup));
}

}  // namespace

void spawn_attached_target_resumer(const CdpBrowser& browser, CdpEventReceiver events) {
  rt::spawn(resume_attached_targets(std::move(events), browser.transport.weak(), browser.target_sessions,
                                    browser.pages_in_creation, browser.out_of_process_frames));
}

rt::Task<Result<CdpBrowser>> CdpBrowser::attach(std::string ws_url, WsHeaders headers) {
  auto ws = co_await CdpWsTransport::connect(std::move(ws_url), std::move(headers));
  if (!ws) co_return std::unexpected(std::move(ws.error()));
  CdpTransport transport(std::move(*ws));
  auto attach_events = transport.router()->subscribe_method("Target.attachedToTarget");
  auto version = co_await transport.send_command("Browser.getVersion", Json::object());
  if (!version) co_return std::unexpected(std::move(version.error()));
  std::string product = product_of(*version);
  Json discover = {{"discover", true}};
  if (auto r = co_await transport.send_command("Target.setDiscoverTargets", std::move(discover)); !r)
    co_return std::unexpected(std::move(r.error()));
  auto targets = co_await transport.send_command("Target.getTargets", Json::object());
  if (!targets) co_return std::unexpected(std::move(targets.error()));
  std::optional<std::string> target_id;
  const Json& infos = json::member(*targets, "targetInfos");
  if (infos.is_array()) {
    for (const auto& info : infos) {
      if (info.is_object() && json::as_str(json::member(info, "type")) == "page") {
        target_id = std::string(json::as_str(json::member(info, "targetId")).value_or(""));
        break;
      }
    }
  }
  if (!target_id) {
    Json create_params = {{"url", "about:blank"}};
    auto created = co_await transport.send_command("Target.createTarget", std::move(create_params));
    if (!created) co_return std::unexpected(std::move(created.error()));
    target_id = std::string(json::as_str(json::member(*created, "targetId")).value_or(""));
  }
  // The pages are attached when they are listed, once each has its record:
  // a session set up before would announce its script contexts to nobody.
  CdpBrowser browser{
      .transport = transport,
      .process = std::make_shared<ChildSlot>(),
      .product = std::make_shared<const std::string>(std::move(product)),
      .target_sessions = std::make_shared<TargetSessions>(),
      .temp_dir = std::nullopt,
      .auto_attach = false,
      .pages_in_creation = std::make_shared<std::atomic<uint64_t>>(0),
  };
  spawn_attached_target_resumer(browser, std::move(attach_events));
  co_return browser;
}

rt::Task<Result<CdpBrowser>> CdpBrowser::enable_auto_attach(CdpTransport transport, ChildProcessRecord child,
                                                            std::optional<AsyncTempDir> temp_dir) {
  // On failure `child` and `temp_dir` are dropped on the way out: the browser's
  // process group is killed and its profile folder removed.
  // The browser's standard error is drained so it never stalls; its last
  // lines tell why a browser that ends during the start did (no display, say).
  auto output = OutputTail::drain(child.child.take_std_err());
  auto attach_events = transport.router()->subscribe_method("Target.attachedToTarget");
  auto version = co_await transport.send_command("Browser.getVersion", Json::object());
  if (!version) {
    co_await stop_launched(child, temp_dir);
    const std::string lines = co_await output->text_at_end(std::chrono::milliseconds(500));
    co_return std::unexpected(OutputTail::with_output(std::move(version.error()), lines));
  }
  std::string product = product_of(*version);
  Json auto_attach = {{"autoAttach", true}, {"flatten", true}, {"waitForDebuggerOnStart", true}};
  if (auto r = co_await transport.send_command("Target.setAutoAttach", std::move(auto_attach)); !r) {
    co_await stop_launched(child, temp_dir);
    const std::string lines = co_await output->text_at_end(std::chrono::milliseconds(500));
    co_return std::unexpected(OutputTail::with_output(std::move(r.error()), lines));
  }
  CdpBrowser browser{
      .transport = transport,
      .process = std::make_shared<ChildSlot>(std::optional<ChildProcessRecord>(std::move(child))),
      .product = std::make_shared<const std::string>(std::move(product)),
      .target_sessions = std::make_shared<TargetSessions>(),
      .temp_dir = std::move(temp_dir),
      .auto_attach = true,
      .pages_in_creation = std::make_shared<std::atomic<uint64_t>>(0),
  };
  spawn_attached_target_resumer(browser, std::move(attach_events));
  co_return browser;
}

}  // namespace kestrune
