#pragma once
// The newest Firefox release, from the Firefox version list and release archive.
#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"
#include "install/installer.hpp"
#include "runtime/types.hpp"

namespace kestrune::install {

struct FirefoxArchive {
  std::string platform;   // the release archive's platform folder
  std::string file_name;  // "firefox-<version>.tar.<compression>"
  std::string suffix;     // ".tar.<compression>"
};

// "xz" from major version 135 on, "bz2" before (and for an unreadable major).
FirefoxArchive firefox_archive_name(std::string_view version);

// Unpacks by the archive name's ending (".tar.bz2", ".tar.xz", ".dmg").
Result<void> unpack_firefox_archive(const std::filesystem::path& archive, const std::filesystem::path& folder);

// Gives the installed executable's path.
rt::Task<Result<std::string>> install_firefox(BrowserInstaller installer);

}  // namespace kestrune::install
