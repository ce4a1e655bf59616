// Zip and tar unpacking through libarchive's readers; every file-system step is
// done here, so that each entry is checked before anything is written for it.
#include "install/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "install/archive_library.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace kestrune::install {
namespace fs = std::filesystem;

namespace {

// The name comes straight from the archive and may hold arbitrary bytes, so it is passed through
// lossy_utf8 before it enters the message.
CoreError unsafe(std::string_view name) {
  return CoreError::backend(fmt::format("unsafe archive entry: {}", text::lossy_utf8(name)));
}

// The name's components without "." and empty ones; none when the name is
// absolute or climbs with "..".
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  // An absolute name must be refused here, because splitting it would drop the empty first piece
  // and quietly turn "/etc/x" into "etc/x".
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound is inclusive so that the piece after a final slash is looked at too. For "a/" the
  // second pass starts at 2, equal to the size, finds an empty piece and ends the loop with start
  // at 3. An empty name gives one empty piece and so an empty list, which both extractors take as
  // the destination itself.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    // Refused wherever it stands, even where the whole would stay inside: "a/../b" fails, while
    // "a//./b/" gives "a" and "b".
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// A link target that stays inside: relative, its ".." components only at its
// start and no more of them than the link's own depth below the destination.
// (A ".." after a name could undo a link that name turns out to be.)
bool link_target_stays_inside(std::string_view target, std::size_t link_depth) {
  if (target.empty() || target.starts_with('/')) return false;
  std::size_t ups = 0;
  bool named = false;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    std::string_view part = target.substr(start, end - start);
    if (part == "..") {
      // "../x" may pass, but "x/../y" is refused: if x is a link to a deeper folder, the kernel
      // resolves the ".." from where that link leads, and counting components would no longer tell
      // where the path ends.
      if (named) return false;
      ++ups;
    } else if (!part.empty() && part != ".") {
      named = true;
    }
    start = end + 1;
  }
  // A link at a/b/l has depth 2, so "../../x" reaches the destination itself and passes, while
  // "../../../x" counts 3 and is refused. The count holds only because make_folders sees to it
  // that a and a/b are real folders, not links.
  return ups <= link_depth;
}

CoreError io_errno(int err) { return CoreError::from_io(err); }

// Creates `dest` and the folders `parts[0..count)` below it. A component that is
// a symbolic link (or anything but a folder) is never walked through.
Result<fs::path> make_folders(const fs::path& dest, const std::vector<std::string>& parts, std::size_t count,
                              std::string_view name) {
  std::error_code ec;
  // The destination itself may be reached through symbolic links, which create_directories
  // follows. Only the components below it, whose names come from the archive, get the strict check
  // in the loop.
  fs::create_directories(dest, ec);
  if (ec) return std::unexpected(CoreError::from_io(ec));
  fs::path at = dest;
  for (std::size_t i = 0; i < count; ++i) {
    at /= parts[i];
    struct stat st{};
    // lstat looks at the component itself. stat would follow a link planted by an earlier entry
    // and report the folder behind it, so later entries would be written wherever that link
    // points.
    if (::lstat(at.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return std::unexpected(unsafe(name));
      if (!S_ISDIR(st.st_mode)) return std::unexpected(io_errno(ENOTDIR));
      continue;
    }
    // ENOENT is the one failure that means the folder may be made. Others, such as a parent
    // without search permission, end the extraction.
    if (errno != ENOENT) return std::unexpected(io_errno(errno));
    if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(io_errno(errno));
  }
  return at;
}

// Builds the path from text alone, without touching the disk. Appending an absolute path would
// replace everything before it, so the parts must come from safe_components, which leaves no slash
// in a part.
fs::path join(const fs::path& dest, const std::vector<std::string>& parts) {
  fs::path p = dest;
  for (const auto& part : parts) p /= part;
  return p;
}

// Removes whatever non-folder is at `path`, so a new entry never writes through it.
void clear_for_entry(const fs::path& path) {
  struct stat st{};
  // Unlinking matters for hard links as well as symbolic ones: opening an existing name with
  // O_TRUNC would also overwrite the other names that share its data. A folder is left in place,
  // and the caller's next step then fails on it.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
}

// The reader's last error text.
std::string reader_text(archive* a) {
  // The text belongs to the reader and changes with later calls, so it is copied out. A null, from
  // a reader without an error or from no reader at all, becomes a fixed phrase.
  const char* s = archive_error_string(a);
  return s ? std::string(s) : std::string("unknown archive error");
}

// Why no reader could be made: libarchive did not load, or memory ran out.
std::string no_reader_text() {
  const std::string& why = archive_library_error();
  return why.empty() ? std::string("cannot make an archive reader") : why;
}

// unique_ptr does not call its deleter for null, so a reader that could not be made needs no
// special case. Freeing also closes the archive but not the descriptor, which the extractors hold
// separately.
struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;

// Copies the current entry's data into a new file at `path`. Failures: the
// file system's (Io), or the reader's `read_error`.
Result<void> write_entry_data(archive* a, const fs::path& path, const std::function<CoreError()>& read_error) {
  clear_for_entry(path);
  // O_NOFOLLOW makes the open fail if a symbolic link still stands at the path after clearing. The
  // mode 0666 is cut down by the umask; the extractors set the recorded bits with chmod once the
  // data is written.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return std::unexpected(io_errno(errno));
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    // The block stays in the reader's own buffer and is only valid until the next read, so it is
    // written out completely before the loop comes round again.
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // A warning here is the reader's verdict on the data (a checksum that does not match).
    if (r < ARCHIVE_OK) return std::unexpected(read_error());
    // Sparse entries give offsets; files here are written in order.
    if (::lseek(fd.get(), offset, SEEK_SET) < 0) return std::unexpected(io_errno(errno));
    const char* p = static_cast<const char*>(buf);
    // write may take fewer bytes than it was given, so the pointer and the remaining size move on
    // by what was really written.
    while (size > 0) {
      ssize_t n = ::write(fd.get(), p, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(io_errno(errno));
      p += n;
      size -= static_cast<size_t>(n);
    }
  }
  // Ownership is taken back before closing so that the result of close can be checked: some file
  // systems report a failed write only there. EINTR is let pass and close is not repeated, since
  // Linux has already given up the descriptor by then.
  int f = fd.release();
  if (::close(f) != 0 && errno != EINTR) return std::unexpected(io_errno(errno));
  return {};
}

// Reads the current entry's whole data (a link target stored as data).
Result<std::string> read_entry_text(archive* a, const std::function<CoreError()>& read_error) {
  std::string out;
  char buf[8192];
  for (;;) {
    // Zero marks the end of the entry and negative values are errors, so the cast to an unsigned
    // size below only meets positive counts.
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) return std::unexpected(read_error());
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// `parts` must not be empty, or `parts.size() - 1` would wrap round to a huge depth. Both
// extractors skip entries with no components before they get here.
Result<void> make_link(const std::vector<std::string>& parts, const fs::path& dest, std::string_view name,
                       const std::string& target) {
  // The target is judged before any folder is made, so a refused link leaves nothing behind.
  if (!link_target_stays_inside(target, parts.size() - 1)) return std::unexpected(unsafe(name));
  auto parent = make_folders(dest, parts, parts.size() - 1, name);
  if (!parent) return std::unexpected(parent.error());
  fs::path out = join(dest, parts);
  ::unlink(out.c_str());  // a folder stays, and the link then fails
  if (::symlink(target.c_str(), out.c_str()) != 0) return std::unexpected(io_errno(errno));
  return {};
}

// ---- Zip ------------------------------------------------------------------------

// What libarchive does not hand over: the system that made each entry and its
// external attributes, read from the central directory, by entry name.
struct ZipAttributes {
  // Byte 5 of the central directory header. zip_unix_mode tells apart only 0 (DOS) and 3 (Unix).
  std::uint8_t system = 0;
  // The upper 16 bits carry a Unix mode when there is one; the low bits are DOS attribute flags.
  std::uint32_t external = 0;
};

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Zip numbers are little-endian: the bytes 50 4b 01 02 read as 0x02014b50. Each byte is widened to
// unsigned first, because one of 0x80 or more shifted by 24 would not fit an int.
std::uint32_t u32(const unsigned char* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) { return std::uint64_t(u32(p)) | (std::uint64_t(u32(p + 4)) << 32); }

// Either the whole range is read or the result is false; reaching the end of the file early counts
// as failure. pread leaves the descriptor's position alone, so libarchive later starts reading the
// same descriptor from the beginning.
bool read_at(int fd, std::uint64_t offset, std::size_t size, std::vector<unsigned char>& out) {
  out.resize(size);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Works from the back of the file: finds the end record, takes the directory's place and entry
// count from it (or from its zip64 counterpart), then walks the headers one after another. Names
// that occur twice keep both records. Failures are plain text, which extract_zip puts into its own
// message.
std::expected<std::multimap<std::string, ZipAttributes>, std::string> read_central_directory(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // The end record takes 22 bytes and may be followed by a comment whose 16-bit length allows up
  // to 65535 more, so it must begin within this tail.
  std::uint64_t tail_size = std::min<std::uint64_t>(size, 22 + 65535);
  std::vector<unsigned char> tail;
  if (size < 22 || !read_at(fd, size - tail_size, tail_size, tail))
    return std::unexpected(std::string("Invalid Zip archive: Could not find central directory end"));
  std::optional<std::size_t> eocd;
  // The search runs backwards from the last place where 22 bytes still fit, so the match nearest
  // the end of the file wins. With a tail of exactly 22 bytes only index 0 is tried.
  for (std::size_t i = tail.size() - 22 + 1; i-- > 0;) {
    if (u32(&tail[i]) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (!eocd) return std::unexpected(std::string("Invalid Zip archive: Could not find central directory end"));
  const unsigned char* e = &tail[*eocd];
  std::uint64_t entries = u16(e + 10);
  std::uint64_t cd_size = u32(e + 12);
  std::uint64_t cd_offset = u32(e + 16);
  std::uint64_t eocd_at = size - tail_size + *eocd;
  // A field filled with ones says that the real value did not fit and stands in the zip64 record.
  // The 20-byte locator for that record sits directly before the end record. If no locator is
  // there, the short values are taken as they are.
  if ((entries == 0xffff || cd_size == 0xffffffff || cd_offset == 0xffffffff) && eocd_at >= 20) {
    std::vector<unsigned char> loc;
    if (read_at(fd, eocd_at - 20, 20, loc) && u32(loc.data()) == 0x07064b50) {
      std::vector<unsigned char> rec;
      if (!read_at(fd, u64(&loc[8]), 56, rec) || u32(rec.data()) != 0x06064b50)
        return std::unexpected(std::string("Invalid Zip archive: bad zip64 end of central directory"));
      entries = u64(&rec[32]);
      cd_size = u64(&rec[40]);
      cd_offset = u64(&rec[48]);
    }
  }
  // Written as a subtraction because 64-bit values from the file could wrap if added. It also
  // keeps the buffer allocated next no larger than the archive itself.
  if (cd_offset > size || cd_size > size - cd_offset)
    return std::unexpected(std::string("Invalid Zip archive: central directory outside the file"));
  std::vector<unsigned char> cd;
  if (!read_at(fd, cd_offset, static_cast<std::size_t>(cd_size), cd))
    return std::unexpected(std::string("Invalid Zip archive: could not read the central directory"));
  std::multimap<std::string, ZipAttributes> out;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < entries; ++i) {
    // The entry count is never used to reserve memory. A count larger than the directory really
    // holds fails here, at the first header that is not there.
    if (at + 46 > cd.size() || u32(&cd[at]) != 0x02014b50)
      return std::unexpected(std::string("Invalid Zip archive: invalid central directory header"));
    std::size_t name_len = u16(&cd[at + 28]), extra_len = u16(&cd[at + 30]), comment_len = u16(&cd[at + 32]);
    if (at + 46 + name_len > cd.size())
      return std::unexpected(std::string("Invalid Zip archive: invalid central directory header"));
    std::string name(reinterpret_cast<const char*>(&cd[at + 46]), name_len);
    out.emplace(std::move(name), ZipAttributes{static_cast<std::uint8_t>(cd[at + 5]), u32(&cd[at + 38])});
    // The next header follows the three variable-length fields: with a 5-byte name, no extra data
    // and no comment, it starts 51 bytes further on.
    at += 46 + name_len + extra_len + comment_len;
  }
  return out;
}

// The entry's Unix mode from its external attributes and the system that made it.
std::optional<std::uint32_t> zip_unix_mode(const ZipAttributes& z) {
  // No attributes at all means no mode is known, and extract_zip then leaves the file with the
  // bits it was created with.
  if (z.external == 0) return std::nullopt;
  // For example 0x81ED0000 gives 0x81ED, which is 0100755: a regular file that its owner may write
  // and everyone may run.
  if ((z.external >> 16) != 0) return z.external >> 16;
  constexpr std::uint8_t kDos = 0, kUnix = 3;
  if (z.system == kUnix) return 0;
  if (z.system == kDos) {
    // DOS flags know only folder (0x10) and read-only (0x01), so a mode is made up from them. A
    // read-only file goes from 0100664 to 0100444, a read-only folder from 040775 to 040555.
    std::uint32_t mode = (z.external & 0x10) ? 040775 : 0100664;
    if (z.external & 0x01) mode &= 0140555;
    return mode;
  }
  return std::nullopt;
}

}  // namespace

Result<void> extract_zip(const fs::path& archive_path, const fs::path& destination) {
  UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(io_errno(errno));
  // The directory is read in full before libarchive starts, so a damaged one stops the extraction
  // before anything is written.
  auto directory = read_central_directory(fd.get());
  if (!directory) return std::unexpected(CoreError::backend(fmt::format("failed to read zip archive: {}", directory.error())));
  if (directory->empty()) return {};  // nothing to write (and no format for the reader to recognise)

  // Declared after `fd` and so destroyed before it: the reader is freed while its descriptor is
  // still open.
  Reader reader(archive_read_new());
  archive* a = reader.get();
  if (!a) return std::unexpected(CoreError::backend(fmt::format("failed to read zip archive: {}", no_reader_text())));
  archive_read_support_format_zip_seekable(a);
  if (archive_read_open_fd(a, fd.get(), 8192) != ARCHIVE_OK)
    return std::unexpected(CoreError::backend(fmt::format("failed to read zip archive: {}", reader_text(a))));

  for (std::size_t index = 0;; ++index) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    auto entry_error = [&](std::string text) {
      return CoreError::backend(fmt::format("failed to read zip entry {}: {}", index, text));
    };
    // Warnings about a header are tolerated and the entry is still used; only results worse than a
    // warning stop. Entry data is treated more strictly in write_entry_data.
    if (r < ARCHIVE_WARN) return std::unexpected(entry_error(reader_text(a)));
    if (archive_entry_is_encrypted(entry)) return std::unexpected(entry_error("encrypted entries are not supported"));

    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    auto parts = safe_components(name);
    if (!parts) return std::unexpected(unsafe(name));

    std::optional<std::uint32_t> mode;
    // The two views of the archive are joined by name. If the name is found, its record decides
    // even when it yields no mode; libarchive's own mode serves only names missing from the map.
    if (auto it = directory->find(name); it != directory->end()) {
      mode = zip_unix_mode(it->second);
    } else if (auto m = archive_entry_mode(entry); m != 0) {
      mode = m;
    }
    // A trailing backslash also marks a folder. This is tested before links and special files, so
    // a name ending in a slash becomes a folder whatever type its mode claims.
    bool is_folder = name.ends_with('/') || name.ends_with('\\') || archive_entry_filetype(entry) == AE_IFDIR;
    bool is_link = (mode && (*mode & 0170000) == 0120000) || archive_entry_filetype(entry) == AE_IFLNK;
    std::uint32_t type = mode ? (*mode & 0170000) : 0;
    // Character devices, block devices, FIFOs and sockets, in that order.
    bool is_special = type == 0020000 || type == 0060000 || type == 0010000 || type == 0140000;
    if (is_special && !is_folder) return std::unexpected(unsafe(name));
    auto read_error = [&]() -> CoreError {
      std::string t = reader_text(a);
      // The reader's wording for a damaged entry is reduced to one fixed message; other errors
      // keep their own text.
      if (t.find("CRC") != std::string::npos || t.find("checksum") != std::string::npos)
        return CoreError::io("Invalid checksum");
      return CoreError::io(t);
    };

    if (parts->empty()) continue;  // the destination itself
    if (is_folder) {
      auto made = make_folders(destination, *parts, parts->size(), name);
      if (!made) return std::unexpected(made.error());
      continue;
    }
    if (is_link) {
      std::string target;
      // The target comes from the header when libarchive itself sees a link. When only the
      // recorded mode says so, the entry's data is the target.
      if (const char* s = archive_entry_symlink(entry); archive_entry_filetype(entry) == AE_IFLNK && s) {
        target = s;
      } else {
        auto data = read_entry_text(a, read_error);
        if (!data) return std::unexpected(data.error());
        target = std::move(*data);
      }
      if (!text::is_utf8(target)) return std::unexpected(CoreError::io("stream did not contain valid UTF-8"));
      if (auto made = make_link(*parts, destination, name, target); !made) return std::unexpected(made.error());
      continue;
    }
    auto parent = make_folders(destination, *parts, parts->size() - 1, name);
    if (!parent) return std::unexpected(parent.error());
    fs::path out = join(destination, *parts);
    if (auto written = write_entry_data(a, out, read_error); !written) return std::unexpected(written.error());
    // Done after writing, so a mode without write permission does not get in the way, and with
    // chmod because the umask does not apply to it.
    if (mode) ::chmod(out.c_str(), *mode & 0777);
  }
  return {};
}

Result<void> extract_tar(const fs::path& archive_path, const fs::path& destination, TarCompression compression) {
  UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(io_errno(errno));
  Reader reader(archive_read_new());
  archive* a = reader.get();
  if (!a) return std::unexpected(CoreError::io(no_reader_text()));
  // Only the filter for the compression named by the caller is registered, so the other one is not
  // recognised.
  if (compression == TarCompression::Bzip2)
    archive_read_support_filter_bzip2(a);
  else
    archive_read_support_filter_xz(a);
  archive_read_support_format_tar(a);
  archive_read_support_format_gnutar(a);
  if (archive_read_open_fd(a, fd.get(), 8192) != ARCHIVE_OK) return std::unexpected(CoreError::io(reader_text(a)));
  auto read_error = [&]() { return CoreError::io(reader_text(a)); };

  // Folder modes are applied last, so a read-only folder still receives its entries.
  std::vector<std::pair<fs::path, mode_t>> folder_modes;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return std::unexpected(read_error());
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    auto parts = safe_components(name);
    if (!parts) return std::unexpected(unsafe(name));
    if (parts->empty()) continue;
    mode_t perm = archive_entry_perm(entry) & 0777;
    fs::path out = join(destination, *parts);

    // Asked before the file type, since a hard link entry names another file instead of carrying
    // contents of its own.
    if (const char* hard = archive_entry_hardlink(entry)) {
      auto target_parts = safe_components(hard);
      if (!target_parts || target_parts->empty()) return std::unexpected(unsafe(name));
      // Run for its checks on the target's path: a symbolic link among its folders is refused.
      auto target_parent = make_folders(destination, *target_parts, target_parts->size() - 1, name);
      if (!target_parent) return std::unexpected(target_parent.error());
      fs::path target = join(destination, *target_parts);
      struct stat st{};
      // The target must already be on disk as a regular file, so a hard link has to come after its
      // target in the stream.
      if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(unsafe(name));
      auto parent = make_folders(destination, *parts, parts->size() - 1, name);
      if (!parent) return std::unexpected(parent.error());
      clear_for_entry(out);
      if (::link(target.c_str(), out.c_str()) != 0) return std::unexpected(io_errno(errno));
      continue;
    }
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR: {
        auto made = make_folders(destination, *parts, parts->size(), name);
        if (!made) return std::unexpected(made.error());
        folder_modes.emplace_back(out, perm);
        break;
      }
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        // A missing target is passed on as empty text, which link_target_stays_inside refuses.
        if (auto made = make_link(*parts, destination, name, target ? target : ""); !made)
          return std::unexpected(made.error());
        break;
      }
      case AE_IFREG: {
        auto parent = make_folders(destination, *parts, parts->size() - 1, name);
        if (!parent) return std::unexpected(parent.error());
        if (auto written = write_entry_data(a, out, read_error); !written) return std::unexpected(written.error());
        ::chmod(out.c_str(), perm);
        // Set after the data is written, because writing would move the modification time to now.
        // The access time is left alone through UTIME_OMIT.
        if (archive_entry_mtime_is_set(entry)) {
          timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
          ::utimensat(AT_FDCWD, out.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
        break;
      }
      default:  // devices, FIFOs, sockets
        return std::unexpected(unsafe(name));
    }
  }
  // Going backwards reaches inner folders before the ones listed ahead of them: with "a" and then
  // "a/b", the mode of a/b is set while a can still be entered.
  for (auto it = folder_modes.rbegin(); it != folder_modes.rend(); ++it) ::chmod(it->first.c_str(), it->second);
  return {};
}

}  // namespace kestrune::install
