/*
 * Prepares files for uploads and drops. In-memory payloads are written to new files whose paths
 * are returned, given paths are made absolute and checked, and drops become JSON entries with
 * base64 content. Helpers report failures as errno values, which the public functions turn into
 * backend errors with readable text. The first failing item ends the call.
 */
#include "page/upload_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace kestrune {

namespace {

namespace fs = std::filesystem;

std::string system_text(int errnum) { return text::os_error_text(errnum); }

// Writes all of `bytes` to a new file; the errno of the first failure.
int write_new_file(const fs::path& path, const Bytes& bytes) {
  // O_EXCL makes an existing name fail instead of being overwritten, O_NOFOLLOW refuses a symbolic
  // link, and mode 0600 limits the file to its owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked: if 60 of 100 are taken, the next round starts at
    // offset 60. An interrupted call is simply repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts as well.
  if (::close(fd) != 0) return errno;
  return 0;
}

// The whole of a regular file; the errno of the failure.
std::expected<Bytes, int> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  // Checks the opened descriptor and not the path, so the test and the reads concern the same file
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : (errno ? errno : EINVAL);
    ::close(fd);
    return std::unexpected(err);
  }
  Bytes out;
  // The size is only a hint for the allocation; the loop reads to the end of the file, so one that
  // grew is still read whole.
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  ::close(fd);
  return out;
}

}  // namespace

// Gives each payload its own subfolder, named by time and index, so equal names do not collide:
// two payloads "a.txt" land in "<stamp>-0" and "<stamp>-1". `folder` must already exist, because
// mkdir creates one level only. Files written before a failure stay on disk.
Result<std::vector<std::string>> write_upload_payloads(const fs::path& folder, const std::vector<FilePayload>& payloads) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would give a negative count, so the stamp becomes 0.
  const long long stamp = since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::vector<std::string> paths;
  paths.reserve(payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const fs::path sub = folder / fmt::format("{}-{}", stamp, i);
    if (::mkdir(sub.c_str(), 0700) != 0)
      return std::unexpected(CoreError::backend(fmt::format("failed to create payload subdir: {}", system_text(errno))));
    const fs::path file = sub / upload_file_name(payloads[i].name);
    if (int err = write_new_file(file, payloads[i].buffer); err != 0)
      return std::unexpected(CoreError::backend(fmt::format("failed to write upload payload: {}", system_text(err))));
    paths.push_back(file.string());
  }
  return paths;
}

// Relative paths are taken from the current directory and cleaned by text alone: "a/../b.txt"
// under "/w" gives "/w/b.txt". The output keeps the input's order, and errors quote the path as it
// was given.
Result<std::vector<std::string>> checked_upload_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& given : paths) {
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::path(given), ec);
    if (ec) return std::unexpected(CoreError::backend(fmt::format("failed to read upload file {}: {}", given, ec.message())));
    absolute = absolute.lexically_normal();
    struct stat st {};
    if (::stat(absolute.c_str(), &st) != 0)
      return std::unexpected(CoreError::backend(fmt::format("failed to read upload file {}: {}", given, system_text(errno))));
    if (!S_ISREG(st.st_mode))
      return std::unexpected(CoreError::backend(fmt::format("failed to read upload file {}: {}", given, system_text(EISDIR))));
    if (::access(absolute.c_str(), R_OK) != 0)
      return std::unexpected(CoreError::backend(fmt::format("failed to read upload file {}: {}", given, system_text(errno))));
    out.push_back(absolute.string());
  }
  return out;
}

Result<nlohmann::json> drop_payloads(const InputFiles& files) {
  nlohmann::json out = nlohmann::json::array();
  if (const auto* payloads = std::get_if<InputFiles::Payloads>(&files.value)) {
    for (const auto& p : payloads->payloads)
      out.push_back({{"name", p.name},
                     {"mimeType", p.mime_type.empty() ? std::string("application/octet-stream") : p.mime_type},
                     {"buffer", text::base64_encode(std::span<const std::uint8_t>(p.buffer))}});
    return out;
  }
  for (const auto& path_text : std::get<InputFiles::Paths>(files.value).paths) {
    const fs::path path(path_text);
    auto bytes = read_file(path);
    if (!bytes)
      return std::unexpected(
          CoreError::backend(fmt::format("failed to read drop file {}: {}", path_text, system_text(bytes.error()))));
    const fs::path last = path.filename();
    const std::string raw = last.native();
    // A file name may hold any bytes, but JSON text must be UTF-8, so the name is converted before
    // it goes into the entry.
    const std::string name = (raw.empty() || raw == "." || raw == "..") ? std::string() : text::lossy_utf8(raw);
    out.push_back({{"name", name},
                   {"mimeType", std::string(mime_type_for_name(name))},
                   {"buffer", text::base64_encode(std::span<const std::uint8_t>(*bytes))}});
  }
  return out;
}

}  // namespace kestrune
