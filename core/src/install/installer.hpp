#pragma once
// What every browser install works with: the browsers folder, the HTTP client and
// the services it asks, the limits its requests keep to, and the way it runs a
// package manager. Archive downloads with retries and the URL rule every installer
// request follows live here too.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "install/discovery_env.hpp"
#include "network/http_client.hpp"
#include "runtime/types.hpp"

namespace kestrune::install {

// One package-manager run: the program (an absolute path), its arguments and the
// environment variables set on top of this process's own.
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  bool operator==(const Command&) const = default;
};

// Runs a command with the standard streams inherited and gives its exit code,
// -1 when a signal ended it.
using CommandRunner = std::function<rt::Task<Result<int>>(Command)>;

struct BrowserInstaller {
  std::filesystem::path browsers_dir;
  http::HttpClient client;

  // The services, each "scheme://host[:port]"; the fixed paths are appended.
  std::string cft_base_url = "https://googlechromelabs.github.io";
  std::string firefox_versions_base_url = "https://product-details.mozilla.org";
  std::string firefox_archive_base_url = "https://archive.mozilla.org";

  std::chrono::milliseconds connect_timeout{30'000};
  // A download that receives nothing for this long fails.
  std::chrono::milliseconds stall_timeout{60'000};
  // The whole request of a version list.
  std::chrono::milliseconds list_timeout{60'000};
  // Trust these roots instead of the system's.
  std::optional<std::filesystem::path> ca_file;

  CommandRunner run_command;
  // Read for the distribution's package list.
  std::filesystem::path os_release = "/etc/os-release";
  // Whether the process runs as root (real user id 0).
  bool as_root = false;
};

// The browsers folder of `browser_cache_dir`, a new client with default settings,
// the service addresses of KESTRUNE_CFT_BASE_URL, KESTRUNE_FIREFOX_VERSIONS_BASE_URL
// and KESTRUNE_FIREFOX_ARCHIVE_BASE_URL when they are set, and the system's runner.
BrowserInstaller make_browser_installer(const DiscoveryEnv& env = DiscoveryEnv::system());

// Starts the command and waits for it without blocking a worker.
rt::Task<Result<int>> run_system_command(Command command);

// Nothing when the installer may request `url` (reached by a redirect from `from`),
// else why not: only https, or http to a literal loopback address, and never a
// redirect from https down to http.
std::optional<std::string> install_url_refusal(const http::ParsedUrl* from, const http::ParsedUrl& url);

// A service's base address with a fixed path appended.
std::string service_url(std::string_view base, std::string_view path);

// The request settings of installer downloads and version lists.
http::StreamOptions stream_options(const BrowserInstaller& installer, bool whole_request_limit);

// A version text from a service, before it names a folder, a file or a URL:
// 1 to 64 of [0-9A-Za-z._+-], not "." or "..".
Result<void> check_version_text(std::string_view version);

// GETs a small document (a version list) into memory; the status is not looked
// at. A failure before the answer's head is of the Request stage, one while its
// body is read of the Body stage.
rt::Task<std::expected<std::string, http::StreamError>> fetch_document(const BrowserInstaller& installer,
                                                                      std::string url);

inline constexpr int MAX_DOWNLOAD_ATTEMPTS = 5;

// One attempt: the body of a 2xx answer streamed into `destination` (created or
// truncated; not created for any other status).
rt::Task<Result<void>> download_file(const BrowserInstaller& installer, std::string url,
                                     std::filesystem::path destination);

// Up to MAX_DOWNLOAD_ATTEMPTS attempts, the partial file removed after each failed
// one; the last failure fills `final_text` ("... after {} attempts: {}").
rt::Task<Result<void>> download_with_retries(const BrowserInstaller& installer, std::string url,
                                             std::filesystem::path destination, std::string final_text);

// One build to put into the browsers folder.
struct BuildPlan {
  std::string version;
  std::string folder;        // below the browsers folder
  std::string archive_name;  // below its ".tmp" folder
  std::string url;
  std::filesystem::path executable;  // below the install folder
  std::string final_text;            // the download's "... after {} attempts: {}"
  std::string missing_text;          // "... executable not found at: {}"
  // Runs on the blocking pool with the archive and the install folder.
  std::function<Result<void>(const std::filesystem::path&, const std::filesystem::path&)> unpack;
};

// Returns the executable of an installed build (marker and executable present) at
// once; otherwise downloads, unpacks and marks it. Two installs of one build in
// this or another process take turns through a lock file in ".tmp".
rt::Task<Result<std::string>> install_build(const BrowserInstaller& installer, BuildPlan plan);

}  // namespace kestrune::install
