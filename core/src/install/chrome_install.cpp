// The Chrome for Testing list and the two installs made from it.
#include "install/chrome_install.hpp"

#include <initializer_list>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "install/archive.hpp"
#include "install/cache_lookup.hpp"
#include "util/json.hpp"

namespace kestrune::install {

namespace {

// Starts with a slash because service_url strips trailing slashes from the base and adds none of
// its own.
constexpr std::string_view kListPath = "/chrome-for-testing/last-known-good-versions-with-downloads.json";

// The values of a record's listed keys, in the order given: from an object (other
// keys ignored) or from an array of exactly that many values.
std::expected<std::vector<const Json*>, std::string> record(const Json& v, std::string_view name,
                                                            std::initializer_list<std::string_view> keys) {
  // The pointers refer into v, so v must outlive the returned vector. Callers index it by
  // position, which holds because a success has one entry per key in key order.
  std::vector<const Json*> out;
  if (v.is_object()) {
    for (auto key : keys) {
      const Json* found = json::find(v, key);
      if (!found) return std::unexpected(json::missing_field(key).text());
      out.push_back(found);
    }
    return out;
  }
  std::string expected = fmt::format("struct {}", name);
  if (v.is_array()) {
    // The array form carries no names, so position alone decides: for CftDownload, ["linux64",
    // "u"] reads as platform then url. A third element is an error, not ignored as an extra object
    // key would be.
    if (v.size() != keys.size())
      return std::unexpected(
          json::invalid_length(v.size(), fmt::format("struct {} with {} elements", name, keys.size())).text());
    for (const auto& item : v) out.push_back(&item);
    return out;
  }
  return std::unexpected(json::invalid_type(v, expected).text());
}

// Copies the text out, so the result does not depend on the parsed document staying alive.
std::expected<std::string, std::string> string_of(const Json& v) {
  if (auto s = json::as_str(v)) return std::string(*s);
  return std::unexpected(json::invalid_type(v, "a string").text());
}

std::expected<CftDownload, std::string> read_download(const Json& v) {
  auto f = record(v, "CftDownload", {"platform", "url"});
  if (!f) return std::unexpected(f.error());
  auto platform = string_of(*(*f)[0]);
  if (!platform) return std::unexpected(platform.error());
  auto url = string_of(*(*f)[1]);
  if (!url) return std::unexpected(url.error());
  return CftDownload{std::move(*platform), std::move(*url)};
}

// An empty array is valid here and shows up later as a missing platform in select_cft_download.
// One malformed entry fails the whole list.
std::expected<std::vector<CftDownload>, std::string> read_download_list(const Json& v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence").text());
  std::vector<CftDownload> out;
  for (const auto& item : v) {
    auto d = read_download(item);
    if (!d) return std::unexpected(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace

// Walks down from channels to Stable to its version and downloads, stopping at the first failure.
// Both product lists are read whatever the caller wants, so a malformed chrome-headless-shell
// entry also fails a Chrome install.
std::expected<CftResponse, std::string> parse_cft_response(std::string_view body) {
  // A document that repeats a key is refused, so there is no question of which of two values
  // counts.
  auto doc = json::parse(body, {.reject_duplicate_keys = true});
  if (!doc) return std::unexpected(doc.error().text());
  auto top = record(*doc, "CftResponse", {"channels"});
  if (!top) return std::unexpected(top.error());
  auto channels = record(*(*top)[0], "CftChannels", {"Stable"});
  if (!channels) return std::unexpected(channels.error());
  auto stable = record(*(*channels)[0], "CftChannel", {"version", "downloads"});
  if (!stable) return std::unexpected(stable.error());
  // The pointers in stable lead into doc, which lives to the end of this function; the strings and
  // lists taken from it are copies and can be moved into the result.
  auto version = string_of(*(*stable)[0]);
  if (!version) return std::unexpected(version.error());
  auto downloads = record(*(*stable)[1], "CftDownloads", {"chrome", "chrome-headless-shell"});
  if (!downloads) return std::unexpected(downloads.error());
  auto chrome = read_download_list(*(*downloads)[0]);
  if (!chrome) return std::unexpected(chrome.error());
  auto shell = read_download_list(*(*downloads)[1]);
  if (!shell) return std::unexpected(shell.error());
  return CftResponse{CftChannels{CftChannel{std::move(*version), CftDownloads{std::move(*chrome), std::move(*shell)}}}};
}

rt::Task<Result<CftResponse>> fetch_cft_versions(const BrowserInstaller& installer) {
  auto body = co_await fetch_document(installer, service_url(installer.cft_base_url, kListPath));
  if (!body) {
    // fetch_document reports a non-2xx answer as the Request stage, so a 404 reads as a failed
    // fetch. A body over its size limit is the Body stage and reads as a failed parse.
    std::string_view text = body.error().stage == http::StreamError::Stage::Request
                                ? "failed to fetch Chrome for Testing versions: {}"
                                : "failed to parse Chrome for Testing response: {}";
    // fmt::runtime is needed because the format string is picked at run time and cannot be checked
    // at compile time.
    co_return std::unexpected(CoreError::backend(fmt::format(fmt::runtime(text), body.error().text)));
  }
  auto parsed = parse_cft_response(*body);
  // The reader's detail stays inside; the caller sees the generic text.
  if (!parsed)
    co_return std::unexpected(
        CoreError::backend("failed to parse Chrome for Testing response: error decoding response body"));
  co_return std::move(*parsed);
}

std::string_view cft_platform() { return platform_word(); }

// Copies the version and the matching entry into the selection, so the response need not outlive
// it. With entries for "linux64" and "mac-x64", asking for "linux64" gives the first, while
// "linux" matches neither and ends in the unsupported error.
Result<CftSelection> select_cft_download(const CftResponse& response, CftProduct product, std::string_view platform) {
  const auto& stable = response.channels.stable;
  const auto& list = product == CftProduct::Chrome ? stable.downloads.chrome : stable.downloads.chrome_headless_shell;
  for (const auto& d : list) {
    if (d.platform == platform) return CftSelection{stable.version, d};
  }
  std::string_view text = product == CftProduct::Chrome ? "no Chrome for Testing build for platform: {}"
                                                         : "no Chrome Headless Shell build for platform: {}";
  return std::unexpected(CoreError::unsupported(fmt::format(fmt::runtime(text), platform)));
}

namespace {

// Takes the installer by value so that it lives in the coroutine frame: fetch_cft_versions and
// install_build only borrow it by reference across their suspensions. The list is fetched before
// install_build looks for an existing build, so even an installed version needs a readable list.
rt::Task<Result<std::string>> install_cft(BrowserInstaller installer, CftProduct product) {
  auto list = co_await fetch_cft_versions(installer);
  if (!list) co_return std::unexpected(list.error());
  std::string platform(cft_platform());
  auto selected = select_cft_download(*list, product, platform);
  if (!selected) co_return std::unexpected(selected.error());
  // The version comes from the network and becomes part of a folder name and a file name below.
  // The check admits no slash and neither "." nor "..", so it stays a single path component; keep
  // it ahead of the plan.
  if (auto ok = check_version_text(selected->version); !ok) co_return std::unexpected(ok.error());
  const std::string& v = selected->version;
  bool chrome = product == CftProduct::Chrome;
  // For version 135.0.1 on linux64, Chrome gets the folder chromium-135.0.1 and the archive
  // chrome-135.0.1-linux64.zip. The executable is relative to that folder. install_build fills the
  // placeholders: attempt count and last error in final_text, the executable's path in
  // missing_text, so their number and order must match.
  BuildPlan plan{
      .version = v,
      .folder = chrome ? fmt::format("chromium-{}", v) : fmt::format("chromium-headless-shell-{}", v),
      .archive_name = chrome ? fmt::format("chrome-{}-{}.zip", v, platform)
                             : fmt::format("chrome-headless-shell-{}-{}.zip", v, platform),
      .url = selected->download.url,
      .executable = chrome ? chrome_relative_path({}, platform) : headless_shell_relative_path({}, platform),
      .final_text = "download failed after {} attempts: {}",
      .missing_text = chrome ? "extraction completed but chrome executable not found at: {}"
                             : "extraction completed but chrome-headless-shell executable not found at: {}",
      .unpack = [](const std::filesystem::path& a, const std::filesystem::path& d) { return extract_zip(a, d); },
  };
  co_return co_await install_build(installer, std::move(plan));
}

}  // namespace

// Not a coroutine itself: it hands on the task of install_cft, which owns the moved installer.
rt::Task<Result<std::string>> install_chromium(BrowserInstaller installer) {
  return install_cft(std::move(installer), CftProduct::Chrome);
}

rt::Task<Result<std::string>> install_headless_shell(BrowserInstaller installer) {
  return install_cft(std::move(installer), CftProduct::HeadlessShell);
}

}  // namespace kestrune::install
