// The Firefox install and the unpacking of its release archives.
#include "install/firefox_install.hpp"

#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "install/archive.hpp"
#include "util/json.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace kestrune::install {
namespace fs = std::filesystem;

namespace {


// ---- macOS disk images --------------------------------------------------------------
// Not reachable on this platform (the archive names are tar names); kept for images
// of macOS builds. Every program is run by absolute path, without a shell.

struct Captured {
  ExitStatus status;
  std::string out, err;
};

// Fails only when the program cannot be started or waited for. A non-zero exit is still a value,
// so callers must look at status themselves.
Result<Captured> run_captured(const std::string& program, std::vector<std::string> args) {
  SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  o.std_in = Stdio::null();
  o.std_out = Stdio::pipe();
  o.std_err = Stdio::pipe();
  auto child = spawn_process(o);
  if (!child) return std::unexpected(child.error());
  Captured c;
  // Takes the descriptor by value, so it is closed when the reading ends. End of file and a read
  // error both stop the loop and keep what was read so far.
  auto slurp = [](UniqueFd fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      into.append(buf, static_cast<std::size_t>(n));
    }
  };
  // hdiutil writes little; its error output is read after its standard output.
  slurp(child->take_std_out(), c.out);
  slurp(child->take_std_err(), c.err);
  // Waiting comes after the reading, because a child stuck on a full pipe would not exit.
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  c.status = *status;
  return c;
}

// Attaches the image, finds its mount point in hdiutil's output, copies the first .app found there
// into the folder and detaches again.
Result<void> unpack_dmg(const fs::path& archive, const fs::path& folder) {
  auto attach = run_captured("/usr/bin/hdiutil", {"attach", "-nobrowse", "-noautoopen", archive.native()});
  if (!attach) return std::unexpected(attach.error());
  if (!attach->status.success())
    return std::unexpected(CoreError::backend(fmt::format("hdiutil attach failed: {}", text::lossy_utf8(attach->err))));
  std::optional<std::string> mount;
  std::string_view rest = attach->out;
  // Goes line by line and stops at the first mount point. The last line may lack a newline; rest
  // then becomes empty, which ends the loop.
  while (!rest.empty() && !mount) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto tab = line.rfind('\t');
    // The mount point is the last tab-separated field: "/dev/disk4s1\tApple_HFS\t/Volumes/Firefox"
    // gives "/Volumes/Firefox". Splitting on tabs rather than spaces keeps a volume name with
    // spaces whole.
    std::string_view field = tab == std::string_view::npos ? line : line.substr(tab + 1);
    while (!field.empty() && (field.front() == ' ' || field.front() == '\t')) field.remove_prefix(1);
    while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.remove_suffix(1);
    if (field.starts_with("/Volumes/")) mount = std::string(field);
  }
  if (!mount) return std::unexpected(CoreError::backend("could not find volume mount path in hdiutil output"));
  // Wrapped in a lambda so that its early returns still reach the detach below. The detach result
  // is dropped, and the outcome of the copy is what the caller gets.
  Result<void> result = [&]() -> Result<void> {
    std::error_code ec;
    fs::directory_iterator it(*mount, ec);
    if (ec) return std::unexpected(CoreError::from_io(ec));
    std::optional<fs::path> app;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      if (it->path().filename().native().ends_with(".app")) {
        app = it->path();
        break;
      }
    }
    if (!app) return std::unexpected(CoreError::backend("no .app found in mounted DMG"));
    SpawnOptions cp;
    cp.program = "/bin/cp";
    cp.args = {"-R", app->native(), folder.native()};
    auto child = spawn_process(cp);
    if (!child) return std::unexpected(child.error());
    auto status = child->wait();
    if (!status) return std::unexpected(status.error());
    if (!status->success()) return std::unexpected(CoreError::backend("cp -R failed to copy Firefox.app"));
    return {};
  }();
  (void)run_captured("/usr/bin/hdiutil", {"detach", *mount, "-quiet"});
  return result;
}

}  // namespace

// For "135.0.1" the major is 135, above 134, giving firefox-135.0.1.tar.xz; "128.5.0esr" gives 128
// and so .tar.bz2. Without a dot the whole text is taken as the major.
FirefoxArchive firefox_archive_name(std::string_view version) {
  std::string_view major = version.substr(0, version.find('.'));
  auto number = text::parse_u32(major);
  std::string compression = number && *number > 134 ? "xz" : "bz2";
  return FirefoxArchive{
      .platform = "linux-x86_64",
      .file_name = fmt::format("firefox-{}.tar.{}", version, compression),
      .suffix = fmt::format(".tar.{}", compression),
  };
}

// Goes by the name alone, case included, and does not look at the content. The name given to the
// downloaded file must therefore keep its real ending.
Result<void> unpack_firefox_archive(const fs::path& archive, const fs::path& folder) {
  const std::string& name = archive.native();
  if (name.ends_with(".tar.bz2")) return extract_tar(archive, folder, TarCompression::Bzip2);
  if (name.ends_with(".tar.xz")) return extract_tar(archive, folder, TarCompression::Xz);
  if (name.ends_with(".dmg")) return unpack_dmg(archive, folder);
  return std::unexpected(
      CoreError::unsupported(fmt::format("unsupported Firefox archive format: {}", path_text(archive))));
}

// Reads the version list, checks the newest version and hands a plan to install_build. The
// installer is held by value because the awaited calls borrow it by reference.
rt::Task<Result<std::string>> install_firefox(BrowserInstaller installer) {
  auto body = co_await fetch_document(installer, service_url(installer.firefox_versions_base_url, "/1.0/firefox_versions.json"));
  if (!body) {
    // The Request stage also covers an answer outside 2xx, so a server error reads as a failed
    // fetch, not a failed parse.
    std::string_view text = body.error().stage == http::StreamError::Stage::Request
                                ? "failed to fetch Firefox versions: {}"
                                : "failed to parse Firefox versions: {}";
    co_return std::unexpected(CoreError::backend(fmt::format(fmt::runtime(text), body.error().text)));
  }
  auto doc = json::parse(*body);
  bool is_map = doc && doc->is_object();
  if (is_map) {
    // One value that is not a string, even under a key not used here, rejects the whole document.
    // This also lets the get<std::string>() below run without a type error.
    for (const auto& [k, v] : doc->items())
      if (!v.is_string()) is_map = false;
  }
  if (!is_map)
    co_return std::unexpected(CoreError::backend("failed to parse Firefox versions: error decoding response body"));
  const Json* latest = json::find(*doc, "LATEST_FIREFOX_VERSION");
  if (!latest) co_return std::unexpected(CoreError::backend("Firefox versions response missing LATEST_FIREFOX_VERSION"));
  std::string version = latest->get<std::string>();
  // The version goes into the URL, the folder and the file name, so it is checked before any of
  // them is built. A text with a slash, or one longer than 64 characters, ends the install here.
  if (auto ok = check_version_text(version); !ok) co_return std::unexpected(ok.error());

  FirefoxArchive archive = firefox_archive_name(version);
  std::string base = service_url(installer.firefox_archive_base_url, "/pub/firefox/releases");
  // With version 135.0 the URL is the base followed by
  // /135.0/linux-x86_64/en-US/firefox-135.0.tar.xz, and the program ends up at
  // firefox-135.0/firefox/firefox under the browsers folder. The archive name reuses
  // archive.suffix, since unpack_firefox_archive picks the decompressor by that ending.
  BuildPlan plan{
      .version = version,
      .folder = fmt::format("firefox-{}", version),
      .archive_name = fmt::format("firefox-{}{}", version, archive.suffix),
      .url = fmt::format("{}/{}/{}/en-US/{}", base, version, archive.platform, archive.file_name),
      .executable = "firefox/firefox",
      .final_text = "Firefox download failed after {} attempts: {}",
      .missing_text = "extraction completed but firefox executable not found at: {}",
      .unpack = [](const fs::path& a, const fs::path& d) { return unpack_firefox_archive(a, d); },
  };
  co_return co_await install_build(installer, std::move(plan));
}

}  // namespace kestrune::install
