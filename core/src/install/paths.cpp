/*
 * Resolves each folder by precedence: an environment variable first, then a fallback, with
 * cache_dir building on home_dir. A missing home folder travels up as an empty optional.
 */
#include "install/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kestrune::install {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);

  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size; cast to an unsigned type, that would ask for
  // an enormous buffer.
  if (size < 0) size = 512;
  std::vector<char> buf(static_cast<std::size_t>(size));
  passwd entry{};
  passwd* found = nullptr;
  // One attempt with the system's suggested size; a failure means no home folder.
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (entry.pw_dir == nullptr || *entry.pw_dir == '\0') return std::nullopt;
  // pw_dir points into buf, so the text is copied before buf is destroyed.
  return std::filesystem::path(std::string(entry.pw_dir));
}

std::optional<std::filesystem::path> cache_dir() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".cache";
}

}  // namespace kestrune::install
