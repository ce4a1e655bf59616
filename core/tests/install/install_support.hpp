/*
 * Builds archives in memory, reads back what an install left on disk, and scripts network answers
 * byte by byte. Entries from the small entry helpers go into write_archive, and the bytes it
 * returns can be served as a response body or, for a zip, altered first by set_zip_attributes.
 * RawServer accepts connections from its constructor on and runs its script on one thread per
 * connection. Its destructor joins those threads, so whatever a script refers to must outlive the
 * server.
 */
#pragma once
// Shared by the installer tests: archives written with libarchive's writer, a
// raw loopback server for answers a well-behaved server never gives, and an
// installer aimed at loopback services with short limits.
#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "install/installer.hpp"

namespace install_support {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  std::string data;
  unsigned mode = 0100644;  // file type and permission bits
  std::string link;         // symbolic-link target, or hard-link target with `hard`
  bool hard = false;
};

inline Entry entry_file(std::string name, std::string data, unsigned mode = 0100644) {
  return {std::move(name), std::move(data), mode, {}, false};
}
inline Entry entry_folder(std::string name) { return {std::move(name), {}, 040755, {}, false}; }
inline Entry entry_link(std::string name, std::string target) { return {std::move(name), {}, 0120777, std::move(target), false}; }
// A hard link has no file type of its own, so the mode is that of a regular file and the flag
// marks the link.
inline Entry entry_hard(std::string name, std::string target) { return {std::move(name), {}, 0100644, std::move(target), true}; }

// ZipStored leaves the data uncompressed, so an entry's bytes appear unchanged in the archive.
enum class Format { Zip, ZipStored, TarXz, TarBz2 };

// Returns the finished archive as bytes and throws with libarchive's message when opening or
// writing a header fails. Entries keep the order given, so a hard link's target can be placed
// before it.
inline std::string write_archive(Format format, const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  switch (format) {
    case Format::Zip:
      archive_write_set_format_zip(a);
      break;
    case Format::ZipStored:
      archive_write_set_format_zip(a);
      archive_write_set_options(a, "zip:compression=store");
      break;
    case Format::TarXz:
      archive_write_set_format_pax_restricted(a);
      archive_write_add_filter_xz(a);
      break;
    case Format::TarBz2:
      archive_write_set_format_pax_restricted(a);
      archive_write_add_filter_bzip2(a);
      break;
  }
  // Keeps libarchive from padding the last block, so the string ends where the archive does.
  archive_write_set_bytes_in_last_block(a, 1);
  // Without captures the lambda converts to the C callback type, so the output string arrives
  // through the user pointer. Returning the full count tells libarchive that everything was taken.
  auto on_write = [](archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a, &out, nullptr, on_write, nullptr) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    // A fixed time keeps the entry headers the same from run to run.
    archive_entry_set_mtime(entry, 1'700'000'000, 0);
    if (e.hard) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, e.mode & 07777);
      archive_entry_set_hardlink(entry, e.link.c_str());
      // A hard link entry carries no body, only the name of its target.
      archive_entry_set_size(entry, 0);
    } else {
      archive_entry_set_mode(entry, e.mode);
      // The mask keeps the file type bits: 0120777 gives 0120000, a symbolic link, while 0100644
      // gives 0100000, a regular file.
      if ((e.mode & 0170000) == 0120000) archive_entry_set_symlink(entry, e.link.c_str());
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    // libarchive's codes get lower as they get worse, so a warning passes and only real failures
    // throw.
    if (archive_write_header(a, entry) < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a));
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing flushes the compressor and writes the archive's trailer through on_write, so out is
  // complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Rewrites, in a zip's central directory, the system that made the entry `name`
// and its external attributes.
inline void set_zip_attributes(std::string& zip, const std::string& name, std::uint8_t system,
                               std::uint32_t external) {
  for (std::size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4)) {
    // Zip numbers are little-endian. The casts to unsigned bytes prevent sign extension: the bytes
    // 05 01 read as 0x0105, or 261.
    auto u16 = [&](std::size_t o) { return std::uint16_t(std::uint8_t(zip[o]) | (std::uint8_t(zip[o + 1]) << 8)); };
    std::size_t len = u16(at + 28);
    // The name follows the 46 fixed bytes of the record, and its length is stored at offset 28.
    if (zip.compare(at + 46, len, name) != 0 || zip.size() < at + 46 + len || len != name.size()) continue;
    // The upper byte of the "version made by" field names the system; 3 stands for Unix.
    zip[at + 5] = static_cast<char>(system);
    // Writes the attributes lowest byte first. For Unix the mode sits in the upper half, so
    // 0100644 shifted left by 16 is 0x81A40000, stored as 00 00 A4 81.
    for (int i = 0; i < 4; ++i) zip[at + 38 + i] = static_cast<char>((external >> (8 * i)) & 0xff);
    return;
  }
  throw std::runtime_error("no central directory entry " + name);
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The result includes
// the file type bits, and 0 means the path could not be read.
inline unsigned mode_of(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// Every path below `root`, relative, sorted.
inline std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(fs::relative(it->path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A loopback TCP server that answers every connection with a scripted function
// on a thread of its own: for bodies cut short or stalled.
class RawServer {
 public:
  // Receives the connected socket after the request head has been read.
  using Script = std::function<void(int fd)>;

  explicit RawServer(Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still zero, so the system picks a free one, and it is read back below
    // for url().
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
      throw std::runtime_error("raw server: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the listening socket and the port are set.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  // The order matters. The flag is set before the shutdown wakes accept, so the loop sees it and
  // ends. Once that thread is joined, no connection can be added, and shutting down the open
  // sockets wakes scripts blocked in recv. The workers are joined without the lock, because each
  // takes it to clean up and would otherwise deadlock.
  ~RawServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    ::close(listen_fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int connections() const { return connections_; }
  bool stopping() const { return stopping_; }

  // Blocks until the peer closes or the server stops.
  static void wait_for_close(int fd) {
    char buf[256];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  static void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
      // the test process. send may take only part of the data, so the loop continues with the
      // rest.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      // A connection can still be accepted after the stop flag is set. It is closed without being
      // counted or running the script.
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++connections_;
      // Recorded before its thread starts, so the thread's cleanup finds the entry.
      open_.push_back(fd);
      threads_.emplace_back([this, fd] {
        std::string head;
        // Reading single bytes stops right after the blank line and leaves any request body for
        // the script.
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
        script_(fd);
        ::shutdown(fd, SHUT_RDWR);
        // Erasing and closing under one lock keeps the destructor from shutting down a descriptor
        // number that was already closed and reused.
        std::lock_guard inner(mutex_);
        std::erase(open_, fd);
        ::close(fd);
      });
    }
  }

  Script script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  // Sockets of running scripts, guarded by mutex_ because the accept loop, the workers and the
  // destructor all use it.
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

// An installer whose services all live at `origin`, with limits short enough for tests.
inline kestrune::install::BrowserInstaller installer_for(const fs::path& browsers, const std::string& origin) {
  kestrune::install::BrowserInstaller i{
      .browsers_dir = browsers,
      .client = kestrune::http::HttpClient::create({}),
  };
  i.cft_base_url = origin;
  i.firefox_versions_base_url = origin;
  i.firefox_archive_base_url = origin;
  i.connect_timeout = std::chrono::milliseconds(5000);
  // Short enough to test a stalled body; this value appears in the error as "no data received for
  // 1000 ms".
  i.stall_timeout = std::chrono::milliseconds(1000);
  i.list_timeout = std::chrono::milliseconds(5000);
  return i;
}

}  // namespace install_support
