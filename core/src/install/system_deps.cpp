// Distribution detection, the package lists and the package-manager runs.
#include "install/system_deps.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "util/text.hpp"

namespace kestrune::install {
namespace fs = std::filesystem;

namespace {

using List = std::vector<std::string_view>;

// Used for 24.04 and for every key that no other branch of system_packages_for takes. It names the
// same libraries as kBase2, six of them under their t64 names, so a library added to one list
// usually belongs in the other as well. An overlap with the kExtra lists does no harm, because
// duplicates are dropped after the lists are joined.
const List kBase1 = {"libasound2t64", "libatk-bridge2.0-0t64", "libatk1.0-0t64", "libatspi2.0-0t64", "libcairo2",
                     "libcups2t64", "libdbus-1-3", "libdrm2", "libgbm1", "libglib2.0-0t64", "libnspr4", "libnss3",
                     "libpango-1.0-0", "libxcb1", "libxcomposite1", "libxdamage1", "libxfixes3", "libxrandr2",
                     "libxkbcommon0", "fonts-liberation", "libx11-6", "libxext6", "libwayland-client0",
                     "fonts-noto-color-emoji"};

const List kBase2 = {"libasound2", "libatk-bridge2.0-0", "libatk1.0-0", "libatspi2.0-0", "libcairo2", "libcups2",
                     "libdbus-1-3", "libdrm2", "libgbm1", "libglib2.0-0", "libnspr4", "libnss3", "libpango-1.0-0",
                     "libxcb1", "libxcomposite1", "libxdamage1", "libxfixes3", "libxrandr2", "libxkbcommon0",
                     "fonts-liberation", "libx11-6", "libxext6", "libwayland-client0", "fonts-noto-color-emoji"};

const List kExtra2404 = {
    "gstreamer1.0-libav", "gstreamer1.0-plugins-bad", "gstreamer1.0-plugins-base", "gstreamer1.0-plugins-good",
    "libicu74", "libatomic1", "libatk-bridge2.0-0t64", "libatk1.0-0t64", "libcairo-gobject2", "libcairo2",
    "libdbus-1-3", "libdrm2", "libenchant-2-2", "libepoxy0", "libevent-2.1-7t64", "libflite1", "libfontconfig1",
    "libfreetype6", "libgbm1", "libgdk-pixbuf-2.0-0", "libgles2", "libglib2.0-0t64", "libgstreamer-gl1.0-0",
    "libgstreamer-plugins-bad1.0-0", "libgstreamer-plugins-base1.0-0", "libgstreamer1.0-0", "libgtk-4-1",
    "libharfbuzz-icu0", "libharfbuzz0b", "libhyphen0", "libjpeg-turbo8", "liblcms2-2", "libmanette-0.2-0", "libopus0",
    "libpango-1.0-0", "libpangocairo-1.0-0", "libpng16-16t64", "libsecret-1-0", "libvpx9", "libwayland-client0",
    "libwayland-egl1", "libwayland-server0", "libwebp7", "libwebpdemux2", "libwoff1", "libx11-6", "libxkbcommon0",
    "libxml2", "libxslt1.1", "libx264-164", "libavif16"};

const List kExtra2204 = {
    "libsoup-3.0-0", "libenchant-2-2", "gstreamer1.0-libav", "gstreamer1.0-plugins-bad", "gstreamer1.0-plugins-base",
    "gstreamer1.0-plugins-good", "libicu70", "libatk-bridge2.0-0", "libatk1.0-0", "libcairo2", "libdbus-1-3",
    "libdrm2", "libegl1", "libepoxy0", "libevdev2", "libffi7", "libfontconfig1", "libfreetype6", "libgbm1",
    "libgdk-pixbuf-2.0-0", "libgles2", "libglib2.0-0", "libglx0", "libgstreamer-gl1.0-0",
    "libgstreamer-plugins-base1.0-0", "libgstreamer1.0-0", "libgtk-4-1", "libgudev-1.0-0", "libharfbuzz-icu0",
    "libharfbuzz0b", "libhyphen0", "libjpeg-turbo8", "liblcms2-2", "libmanette-0.2-0", "libnotify4", "libopengl0",
    "libopenjp2-7", "libopus0", "libpango-1.0-0", "libpng16-16", "libproxy1v5", "libsecret-1-0", "libwayland-client0",
    "libwayland-egl1", "libwayland-server0", "libwebpdemux2", "libwoff1", "libx11-6", "libxcomposite1", "libxdamage1",
    "libxkbcommon0", "libxml2", "libxslt1.1", "libx264-163", "libatomic1", "libevent-2.1-7", "libavif13"};

// Debian 12 has newer builds of five libraries of the 22.04 list.
const std::pair<std::string_view, std::string_view> kDebian12Names[] = {
    {"libicu70", "libicu72"}, {"libffi7", "libffi8"}, {"libjpeg-turbo8", "libjpeg62-turbo"},
    {"libx264-163", "libx264-164"}, {"libavif13", "libavif15"}};

const List kExtra2004 = {
    "libenchant-2-2", "libflite1", "libx264-155", "libatk-bridge2.0-0", "libatk1.0-0", "libcairo2", "libegl1",
    "libenchant1c2a", "libepoxy0", "libevdev2", "libfontconfig1", "libfreetype6", "libgdk-pixbuf2.0-0", "libgl1",
    "libgles2", "libglib2.0-0", "libgtk-3-0", "libgudev-1.0-0", "libharfbuzz-icu0", "libharfbuzz0b", "libhyphen0",
    "libicu66", "libjpeg-turbo8", "libnghttp2-14", "libnotify4", "libopengl0", "libopenjp2-7", "libopus0",
    "libpango-1.0-0", "libpng16-16", "libsecret-1-0", "libvpx6", "libwayland-client0", "libwayland-egl1",
    "libwayland-server0", "libwebp6", "libwebpdemux2", "libwoff1", "libx11-6", "libxcomposite1", "libxdamage1",
    "libxkbcommon0", "libxml2", "libxslt1.1", "libatomic1", "libevent-2.1-7"};

const List kPacmanBase = {"alsa-lib", "at-spi2-core", "cairo", "libcups", "dbus", "libdrm", "mesa", "glib2",
                          "nspr", "nss", "pango", "libxcb", "libxcomposite", "libxdamage", "libxfixes", "libxrandr",
                          "libxkbcommon", "libx11", "libxext", "wayland", "ttf-liberation", "noto-fonts-emoji",
                          "fontconfig", "freetype2"};

// "mesa" is in kPacmanBase too; the merged result holds it once.
const List kPacmanExtra = {"woff2", "libvpx", "opus", "libwebp", "harfbuzz-icu", "enchant", "hyphen",
                           "libsecret", "libnotify", "mesa", "libxslt", "libevent", "libgudev", "libsoup3",
                           "libavif", "gst-plugins-base", "gst-plugins-base-libs", "gst-plugins-good",
                           "gst-plugins-bad", "gst-libav", "gtk4"};

// Ends every key that distribution_key builds. system_packages_for compares only the start of a
// key, so the suffix has no part in choosing the lists.
constexpr std::string_view kArch = "-x64";

// Parses the text before the first dot: "22.04" gives 22, and "12" without a dot is taken whole
// because substr accepts npos as a length. An empty result means no usable number, and the callers
// then keep their default.
std::optional<std::uint32_t> major_number(std::string_view version) {
  return text::parse_u32(version.substr(0, version.find('.')));
}

// Strips every double quote at both ends, so "\"22.04\"" and a bare 22.04 compare alike. Quotes
// inside the text stay.
std::string unquote(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string_view package_manager_name(PackageManager manager) {
  return manager == PackageManager::Apt ? "apt-get" : "pacman";
}

// Collects ID and VERSION_ID from the whole text first and decides afterwards, so the order of the
// two lines does not matter; if a field is repeated, the last one wins. For example, ID=ubuntu
// with VERSION_ID="22.04" gives major 22 and the key "ubuntu22.04-x64". No text, or an unknown ID,
// gives "ubuntu24.04-x64".
std::string distribution_key(const std::optional<std::string>& os_release) {
  std::string id, version;
  if (os_release) {
    std::string_view rest = *os_release;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // A last line without a newline leaves rest empty and ends the loop. With a newline as the
      // final character, nl + 1 equals the size, which substr still accepts.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      // The equals sign is part of the prefix, so ID_LIKE= is not mistaken for ID=. VERSION_ID=
      // does not start with "ID=" either and reaches its own branch.
      if (line.size() > 2 && line.starts_with("ID=")) {
        id = unquote(line.substr(3));
        // Lowercases ASCII letters only, independent of the locale, since the comparisons below
        // are all in lower case.
        for (auto& c : id)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      } else if (line.size() > 10 && line.starts_with("VERSION_ID=")) {
        version = unquote(line.substr(11));
      }
    }
  }
  auto major = major_number(version);
  // The default for unknown systems, and for Ubuntu relatives whose version is missing, not a
  // number, or 24 and above. The branches below only move away from it.
  std::string name = "ubuntu24.04";
  // Derivatives listed here are expected to carry Ubuntu's own version numbers: 20.04 gives 20,
  // below 22, so "ubuntu20.04"; 22.04 and 23.10 give "ubuntu22.04".
  if (id == "ubuntu" || id == "pop" || id == "neon" || id == "tuxedo") {
    if (major && *major < 22) name = "ubuntu20.04";
    else if (major && *major <= 23) name = "ubuntu22.04";
  } else if (id == "linuxmint") {
    if (major && *major <= 20) name = "ubuntu20.04";
    else if (major && *major == 21) name = "ubuntu22.04";
  } else if (id == "debian" || id == "raspbian") {
    // Compares the whole version text, not the major number. Anything but exactly "11" or "12",
    // including no version at all, becomes debian13, which has no branch in system_packages_for
    // and so gets the 24.04 lists.
    name = version == "11" ? "debian11" : version == "12" ? "debian12" : "debian13";
  } else if (id == "arch" || id == "manjaro" || id == "endeavouros" || id == "garuda" || id == "artix" ||
             id == "cachyos") {
    name = "arch";
  }
  return name + std::string(kArch);
}

// A file that cannot be opened or read, or that is not valid UTF-8, counts as no text, so this
// never fails and the default key comes back instead.
std::string detect_linux_distribution(const fs::path& os_release) {
  std::optional<std::string> content;
  std::ifstream in(os_release, std::ios::binary);
  if (in) {
    std::ostringstream s;
    s << in.rdbuf();
    if (!in.bad() && text::is_utf8(s.str())) content = s.str();
  }
  return distribution_key(content);
}

// Picks a base list and an extra list by the key's prefix, then merges them. An unrecognized key
// is not an error: it gets the apt lists of 24.04. A new distribution key therefore needs its own
// branch here if those names do not suit it.
SystemPackages system_packages_for(std::string_view key) {
  SystemPackages out;
  std::vector<std::string> names;
  auto add = [&names](const List& list) { names.insert(names.end(), list.begin(), list.end()); };
  if (key.size() > 3 && key.starts_with("arch")) {
    out.manager = PackageManager::Pacman;
    add(kPacmanBase);
    add(kPacmanExtra);
  } else if (key.starts_with("ubuntu20.04")) {
    add(kBase2);
    add(kExtra2004);
  } else if (key.starts_with("ubuntu22.04") || key.starts_with("debian11")) {
    add(kBase2);
    add(kExtra2204);
  } else if (key.starts_with("debian12")) {
    add(kBase2);
    add(kExtra2204);
    // The renaming has to come before the sort below, or the new names would stand at the old
    // ones' places and a duplicate they create could slip through.
    for (auto& n : names)
      for (const auto& [old_name, new_name] : kDebian12Names)
        if (n == old_name) n = new_name;
  } else {
    add(kBase1);
    add(kExtra2404);
  }
  // std::unique removes only neighbouring duplicates, so it depends on the sort. In the 24.04
  // lists, for example, "libcairo2" comes from both and ends up once.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  out.packages = std::move(names);
  return out;
}

// Builds the steps as plain argument vectors whose first element is the program, then wraps each
// one for the current user. The caller must run them in the given order and stop at a failure,
// since apt's install relies on the lists its update fetched.
std::vector<Command> package_commands(const SystemPackages& packages, bool as_root) {
  std::vector<std::vector<std::string>> steps;
  std::vector<std::pair<std::string, std::string>> env;
  if (packages.manager == PackageManager::Apt) {
    env.emplace_back("DEBIAN_FRONTEND", "noninteractive");
    steps.push_back({"/usr/bin/apt-get", "update"});
    std::vector<std::string> install = {"/usr/bin/apt-get", "install", "-y", "--no-install-recommends"};
    install.insert(install.end(), packages.packages.begin(), packages.packages.end());
    steps.push_back(std::move(install));
  } else {
    // One step is enough here, because -y refreshes the package databases before the same command
    // installs. --needed skips packages that are already up to date.
    std::vector<std::string> install = {"/usr/bin/pacman", "-Sy", "--noconfirm", "--needed"};
    install.insert(install.end(), packages.packages.begin(), packages.packages.end());
    steps.push_back(std::move(install));
  }
  std::vector<Command> out;
  for (auto& argv : steps) {
    if (as_root) {
      // As root the program runs directly, so the variables can go in the command's own
      // environment.
      out.push_back(Command{argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), env});
      continue;
    }
    // sudo resets the environment: the variables travel through env's arguments.
    std::vector<std::string> args = {"--", "/usr/bin/env"};
    for (const auto& [k, v] : env) args.push_back(k + "=" + v);
    args.insert(args.end(), argv.begin(), argv.end());
    out.push_back(Command{"/usr/bin/sudo", std::move(args), {}});
  }
  return out;
}

// Runs the commands one after another and stops at the first that cannot start or does not exit
// with 0. The installer is held by reference across each co_await, so it must outlive the task,
// and its run_command must be set.
rt::Task<Result<void>> install_system_deps(const BrowserInstaller& installer) {
  auto packages = system_packages_for(detect_linux_distribution(installer.os_release));
  for (auto& command : package_commands(packages, installer.as_root)) {
    auto code = co_await installer.run_command(std::move(command));
    if (!code) co_return std::unexpected(code.error());
    // A command ended by a signal reports -1 and fails here too. The message names the package
    // manager even when the code came from sudo.
    if (*code != 0)
      co_return std::unexpected(
          CoreError::backend(fmt::format("{} exited with code: {}", package_manager_name(packages.manager), *code)));
  }
  co_return Result<void>{};
}

}  // namespace kestrune::install
