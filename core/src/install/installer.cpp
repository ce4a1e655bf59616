// The installer's requests: the URL rule, version lists and archive downloads.
#include "install/installer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "install/cache_lookup.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace kestrune::install {
namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

bool is_loopback_literal(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find('%') != std::string::npos) return false;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  // Only the address's canonical spelling counts: "127.1" or "0x7f.0.0.1" are names to libcurl's resolver.
  if (address.to_string() != host) return false;
  return address.is_loopback();
}

}  // namespace

std::optional<std::string> install_url_refusal(const http::ParsedUrl* from, const http::ParsedUrl& url) {
  std::string scheme = lower(url.scheme());
  std::string shown = http::redact_url(url.text());
  if (from && lower(from->scheme()) == "https" && scheme != "https")
    return fmt::format("refused redirect from https to {}", shown);
  if (scheme == "https") return std::nullopt;
  if (scheme == "http" && is_loopback_literal(url.host())) return std::nullopt;
  return fmt::format("refused {}: only https, or http to a loopback address, is allowed", shown);
}

std::string service_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

http::StreamOptions stream_options(const BrowserInstaller& installer, bool whole_request_limit) {
  http::StreamOptions o;
  o.connect_timeout = installer.connect_timeout;
  o.stall_timeout = installer.stall_timeout;
  if (whole_request_limit) o.total_timeout = installer.list_timeout;
  o.ca_file = installer.ca_file;
  o.check = [](const http::ParsedUrl* from, const http::ParsedUrl& url) { return install_url_refusal(from, url); };
  return o;
}

Result<void> check_version_text(std::string_view version) {
  bool ok = !version.empty() && version.size() <= 64 && version != "." && version != "..";
  for (char c : version) {
    bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                   c == '_' || c == '+' || c == '-';
    if (!allowed) ok = false;
  }
  if (!ok) return std::unexpected(CoreError::backend(fmt::format("invalid browser version: {}", text::quoted(version))));
  return {};
}

rt::Task<std::expected<std::string, http::StreamError>> fetch_document(const BrowserInstaller& installer,
                                                                      std::string url) {
  auto body = std::make_shared<std::string>();
  // A list is small; anything far larger is not one.
  constexpr std::size_t kLimit = 64u << 20;
  http::BodySink sink = [body](std::uint16_t, std::string_view chunk) {
    if (body->size() + chunk.size() > kLimit) return false;
    body->append(chunk);
    return true;
  };
  auto head = co_await installer.client.stream_get(url, stream_options(installer, true), std::move(sink));
  if (!head) {
    if (head.error().stage == http::StreamError::Stage::Sink)
      co_return std::unexpected(http::StreamError{http::StreamError::Stage::Body, "response body too large"});
    co_return std::unexpected(std::move(head.error()));
  }
  // An error page is no list: say where it came from and what the server answered.
  if (head->status < 200 || head->status > 299) {
    co_return std::unexpected(http::StreamError{
        http::StreamError::Stage::Request,
        fmt::format("{} answered with HTTP status {}", head->url.empty() ? url : head->url, head->status)});
  }
  co_return std::expected<std::string, http::StreamError>(std::in_place, std::move(*body));
}

namespace {

// The file one attempt writes, opened when the first byte of a 2xx body arrives.
struct FileSink {
  fs::path path;
  UniqueFd fd;
  std::optional<CoreError> error;

  bool open() {
    if (fd) return true;
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (f < 0) {
      error = CoreError::from_io(errno);
      return false;
    }
    fd.reset(f);
    return true;
  }

  bool write(std::string_view chunk) {
    if (!open()) return false;
    while (!chunk.empty()) {
      ssize_t n = ::write(fd.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = CoreError::from_io(errno);
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

std::string status_words(std::uint16_t status) {
  std::string_view phrase = http::reason_phrase(status);
  if (phrase.empty() || phrase == "Unknown") phrase = "<unknown status code>";
  return fmt::format("{} {}", status, phrase);
}

}  // namespace

rt::Task<Result<void>> download_file(const BrowserInstaller& installer, std::string url, fs::path destination) {
  auto file = std::make_shared<FileSink>();
  file->path = destination;
  http::BodySink sink = [file](std::uint16_t status, std::string_view chunk) {
    if (status < 200 || status > 299) return true;  // failed below, the body unwritten
    return file->write(chunk);
  };
  auto head = co_await installer.client.stream_get(url, stream_options(installer, false), std::move(sink));
  if (!head) {
    switch (head.error().stage) {
      case http::StreamError::Stage::Request:
        co_return std::unexpected(CoreError::backend(fmt::format("request failed: {}", head.error().text)));
      case http::StreamError::Stage::Body:
        co_return std::unexpected(CoreError::backend(fmt::format("download error: {}", head.error().text)));
      case http::StreamError::Stage::Sink:
        co_return std::unexpected(file->error.value_or(CoreError::io(head.error().text)));
    }
  }
  if (head->status < 200 || head->status > 299)
    co_return std::unexpected(CoreError::backend(fmt::format("HTTP {}: {}", status_words(head->status), url)));
  if (!file->open()) co_return std::unexpected(*file->error);
  // Every chunk went to the file unbuffered; closing is the flush.
  int fd = file->fd.release();
  if (::close(fd) != 0 && errno != EINTR) co_return std::unexpected(CoreError::from_io(errno));
  co_return Result<void>{};
}

rt::Task<Result<void>> download_with_retries(const BrowserInstaller& installer, std::string url, fs::path destination,
                                             std::string final_text) {
  std::string last;
  for (int attempt = 1; attempt <= MAX_DOWNLOAD_ATTEMPTS; ++attempt) {
    auto r = co_await download_file(installer, url, destination);
    if (r) co_return Result<void>{};
    last = fmt::format("attempt {}/{}: {}", attempt, MAX_DOWNLOAD_ATTEMPTS, r.error().text());
    std::error_code ec;
    fs::remove(destination, ec);
  }
  co_return std::unexpected(
      CoreError::backend(fmt::format(fmt::runtime(final_text), MAX_DOWNLOAD_ATTEMPTS, last)));
}

rt::Task<Result<int>> run_system_command(Command command) {
  SpawnOptions o;
  o.program = command.program;
  o.args = command.args;
  for (auto& [k, v] : command.env) o.env.emplace_back(k, v);
  o.close_other_fds = true;
  auto child = spawn_process(o);
  if (!child) co_return std::unexpected(child.error());
  auto status = co_await child->async_wait();
  if (!status) co_return std::unexpected(status.error());
  co_return status->exited() ? status->code : -1;
}

namespace {

bool installed(const fs::path& marker, const fs::path& executable) {
  return path_exists(marker) && path_exists(executable);
}

// Runs a file-system step on the blocking pool; a job that dies is an Io error.
template <class F>
rt::Task<Result<void>> blocking_step(F f) {
  try {
    co_return co_await rt::spawn_blocking(std::move(f));
  } catch (const std::exception& e) {
    co_return std::unexpected(CoreError::io(e.what()));
  }
}

// True when `fd` is the file now at `path` (not one a finished install removed).
bool holds_lock_file(int fd, const fs::path& path) {
  struct stat held{};
  struct stat named{};
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Removes an install's lock file, and the scratch folder when it is empty, when
// the install ends. Declared after the lock's descriptor, so it runs while the
// lock is still held. (Plain system calls: a destructor cannot wait for the
// blocking pool, and both are single quick calls.)
struct LockFileRemoval {
  fs::path lock_file;
  fs::path scratch;
  LockFileRemoval(fs::path lock, fs::path folder) : lock_file(std::move(lock)), scratch(std::move(folder)) {}
  LockFileRemoval(const LockFileRemoval&) = delete;
  LockFileRemoval& operator=(const LockFileRemoval&) = delete;
  ~LockFileRemoval() {
    (void)::unlink(lock_file.c_str());
    (void)::rmdir(scratch.c_str());  // fails, as it should, while another install uses it
  }
};

}  // namespace

rt::Task<Result<std::string>> install_build(const BrowserInstaller& installer, BuildPlan plan) {
  const fs::path folder = installer.browsers_dir / plan.folder;
  const fs::path marker = folder / ".downloaded";
  const fs::path executable = folder / plan.executable;
  if (installed(marker, executable)) co_return path_text(executable);

  const fs::path tmp = installer.browsers_dir / ".tmp";
  auto make_tmp = [tmp]() -> Result<void> {
    std::error_code ec;
    fs::create_directories(tmp, ec);
    if (ec) return std::unexpected(CoreError::from_io(ec));
    return {};
  };
  if (auto made = co_await blocking_step(make_tmp); !made) co_return std::unexpected(made.error());

  // Another install of this build (a parallel worker, another process) finishes
  // first. The lock is tried without blocking and the wait is a timer: a thread
  // of the blocking pool held for the length of someone else's download would
  // starve that download's own file steps once enough installs wait at once.
  auto lock_path = tmp / (plan.folder + ".lock");
  auto open_lock = [lock_path, tmp]() -> Result<int> {
    for (int attempt = 0;; ++attempt) {
      int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) return fd;
      // An install that just ended may have removed the empty scratch folder.
      if (errno != ENOENT || attempt == 3) return std::unexpected(CoreError::from_io(errno));
      std::error_code ec;
      fs::create_directories(tmp, ec);
    }
  };
  Result<int> opened = std::unexpected(CoreError::io("lock file not opened"));
  try {
    opened = co_await rt::spawn_blocking(open_lock);
  } catch (const std::exception& e) {
    opened = std::unexpected(CoreError::io(e.what()));
  }
  if (!opened) co_return std::unexpected(opened.error());
  UniqueFd lock(*opened);  // closing it releases the lock
  for (auto pause = std::chrono::milliseconds(10);; pause = std::min(pause * 2, std::chrono::milliseconds(200))) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // The holder before us removes the lock file when it is done: a lock
      // taken on a file no longer at its path locks nothing, so take the one there now.
      if (holds_lock_file(lock.get(), lock_path)) break;
      auto reopened = co_await rt::spawn_blocking(open_lock);
      if (!reopened) co_return std::unexpected(reopened.error());
      lock.reset(*reopened);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) co_return std::unexpected(CoreError::from_io(errno));
    co_await rt::sleep(pause);
  }
  // However the install ends, its lock file goes while still held (before the
  // descriptor closes), and with it the scratch folder once nothing else is in it.
  LockFileRemoval removal{lock_path, tmp};
  if (installed(marker, executable)) co_return path_text(executable);

  std::error_code link_ec;
  if (path_exists(folder) || fs::is_symlink(fs::symlink_status(folder, link_ec))) {
    auto clear = [folder]() -> Result<void> {
      remove_tree_quietly(folder);
      return {};
    };
    (void)co_await blocking_step(clear);
  }

  const fs::path archive = tmp / plan.archive_name;
  auto downloaded = co_await download_with_retries(installer, plan.url, archive, plan.final_text);
  if (!downloaded) co_return std::unexpected(downloaded.error());

  // The build is unpacked into a private folder beside its final place and moved
  // there in one rename once it is complete: a failed or interrupted unpack never
  // leaves a folder that the look-up would take for an installed build.
  auto make_staging = [tmp, name = plan.folder]() -> Result<fs::path> {
    std::string pattern = (tmp / (name + ".unpack-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(CoreError::from_io(errno));
    return fs::path(pattern);
  };
  Result<fs::path> made_staging = std::unexpected(CoreError::io("staging folder not made"));
  try {
    made_staging = co_await rt::spawn_blocking(std::move(make_staging));
  } catch (const std::exception& e) {
    made_staging = std::unexpected(CoreError::io(e.what()));
  }
  if (!made_staging) co_return std::unexpected(made_staging.error());
  const fs::path staging = *made_staging;
  const fs::path staged_executable = staging / plan.executable;
  const fs::path staged_marker = staging / ".downloaded";

  auto unpack = [fn = plan.unpack, archive, staging, staged_marker]() -> Result<void> {
    auto done = fn(archive, staging);
    if (!done) return done;
    // The marker says the installer finished; an archive cannot say it for us.
    struct stat st{};
    if (::lstat(staged_marker.c_str(), &st) == 0)
      return std::unexpected(CoreError::backend("unsafe archive entry: .downloaded"));
    return {};
  };
  Result<void> unpacked;
  try {
    unpacked = co_await rt::spawn_blocking(std::move(unpack));
  } catch (const std::exception& e) {
    unpacked = std::unexpected(CoreError::backend(fmt::format("extract task failed: {}", e.what())));
  }

  auto finish = [archive, staging, staged_executable, staged_marker, folder,
                 version = plan.version]() -> Result<bool> {
    std::error_code ec;
    fs::remove(archive, ec);
    if (path_exists(staged_executable)) ::chmod(staged_executable.c_str(), 0755);
    if (!path_exists(staged_executable)) return false;
    int fd = ::open(staged_marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(CoreError::from_io(errno));
    bool written = ::write(fd, version.data(), version.size()) == static_cast<ssize_t>(version.size());
    int err = errno;
    if (::close(fd) != 0 && written) {
      written = false;
      err = errno;
    }
    if (!written) return std::unexpected(CoreError::from_io(err));
    ::chmod(staging.c_str(), 0755);
    // Whatever stands at the final place is an unfinished build (a complete one
    // was answered above, under the lock): it gives way to this one.
    remove_tree_quietly(folder);
    if (::rename(staging.c_str(), folder.c_str()) != 0) return std::unexpected(CoreError::from_io(errno));
    return true;
  };
  Result<bool> finished = false;
  if (unpacked) {
    try {
      finished = co_await rt::spawn_blocking(std::move(finish));
    } catch (const std::exception& e) {
      finished = std::unexpected(CoreError::io(e.what()));
    }
  }
  // A build that did not reach its place leaves nothing behind.
  if (!unpacked || !finished || !*finished) {
    auto drop = [staging, archive]() -> Result<void> {
      remove_tree_quietly(staging);
      std::error_code ec;
      fs::remove(archive, ec);
      return {};
    };
    (void)co_await blocking_step(drop);
  }
  if (!unpacked) co_return std::unexpected(unpacked.error());
  if (!finished) co_return std::unexpected(finished.error());
  std::string shown = path_text(executable);
  if (!*finished) co_return std::unexpected(CoreError::backend(fmt::format(fmt::runtime(plan.missing_text), shown)));
  co_return shown;
}

BrowserInstaller make_browser_installer(const DiscoveryEnv& env) {
  BrowserInstaller installer{
      .browsers_dir = browser_cache_dir(env),
      .client = http::HttpClient::create({}),
  };
  if (auto v = env.var("KESTRUNE_CFT_BASE_URL")) installer.cft_base_url = *v;
  if (auto v = env.var("KESTRUNE_FIREFOX_VERSIONS_BASE_URL")) installer.firefox_versions_base_url = *v;
  if (auto v = env.var("KESTRUNE_FIREFOX_ARCHIVE_BASE_URL")) installer.firefox_archive_base_url = *v;
  installer.run_command = run_system_command;
  installer.as_root = ::getuid() == 0;
  return installer;
}

}  // namespace kestrune::install
