#pragma once
// Unpacking browser archives below an install folder. Entries that would land
// outside it are refused: absolute names, ".." components, writes through a
// symbolic link, links pointing outside, hard links to anything but a file inside,
// devices and FIFOs. Permission bits keep 0777 only (no setuid, setgid or sticky).
// Both routines block their thread: run them on the blocking pool.
#include <filesystem>

#include "error.hpp"

namespace kestrune::install {

// A zip archive: folders, files with the Unix permission bits the entry records,
// symbolic links. An error stops at its entry; what was written stays.
Result<void> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& destination);

enum class TarCompression { Bzip2, Xz };

// A compressed tar stream: folders, files with their permission bits and
// modification times, symbolic and hard links. Owners are not restored.
Result<void> extract_tar(const std::filesystem::path& archive, const std::filesystem::path& destination,
                         TarCompression compression);

}  // namespace kestrune::install
