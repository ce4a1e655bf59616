/*
 * Connects browser discovery to the running system: environment variables, the user's folders, the
 * output of `which firefox` and simple file-system probes. DiscoveryEnv::system() binds these
 * sources into one shared object, and var() adds a UTF-8 check on top of its raw_var member.
 * Failures are folded into plain answers, so a caller sees none, false or an empty list and cannot
 * tell an error from absence.
 */
#include "install/discovery_env.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "install/paths.hpp"
#include "util/text.hpp"

extern char** environ;

namespace kestrune {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> system_var(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied at once, since a later change to the environment may invalidate the pointer from
  // getenv.
  return std::string(v);
}

// `which firefox` with its output captured, no input, default signal handling.
std::optional<std::string> system_which_firefox() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Both pipe ends are close-on-exec; the duplicate on descriptor 1 is not, so the child keeps
  // only that one.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default for the
  // child. The signal mask is inherited too, hence the empty one.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char arg0[] = "which";
  char arg1[] = "firefox";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "which", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string output;
  char buf[4096];
  // End of file comes only when no write end is left open, which is why the parent closed its own
  // copy first.
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  // Death by a signal counts as failure too. On success the output is returned as read, including
  // a trailing newline.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

}  // namespace

std::optional<std::string> DiscoveryEnv::var(const std::string& name) const {
  auto v = raw_var(name);
  if (!v || !text::is_utf8(*v)) return std::nullopt;
  return v;
}

const DiscoveryEnv& DiscoveryEnv::system() {
  // Built on the first call and kept for the life of the program, so the reference may be held.
  // The empty root leaves fixed locations unchanged.
  static const DiscoveryEnv env{
      .raw_var = system_var,
      .cache_dir = [] { return ::kestrune::install::cache_dir(); },
      .home_dir = [] { return ::kestrune::install::home_dir(); },
      .which_firefox = system_which_firefox,
      .root = {},
  };
  return env;
}

bool path_exists(const fs::path& p) {
  // The error_code overload keeps a failed probe, such as a folder without search permission, from
  // throwing; it then answers false.
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string path_text(const fs::path& p) { return text::lossy_utf8(p.native()); }

std::vector<std::string> folder_entry_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return names;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Bare names without the folder, as raw bytes and in no particular order; the iterator itself
    // leaves out "." and "..".
    names.push_back(it->path().filename().native());
  }
  return names;
}

}  // namespace kestrune
