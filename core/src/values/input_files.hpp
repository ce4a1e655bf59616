#pragma once
// Files handed to a file input: paths on disk, or payloads held in memory.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"

namespace kestrune {

struct FilePayload {
  std::string name;
  std::string mime_type;
  Bytes buffer;
};

struct InputFiles {
  struct Paths {
    std::vector<std::string> paths;
  };
  struct Payloads {
    std::vector<FilePayload> payloads;
  };
  std::variant<Paths, Payloads> value;
};

// The MIME type of a dropped file by its extension (the text after the last
// ".", or the whole name without one), letters compared in lower case;
// "application/octet-stream" for anything not in the table.
std::string_view mime_type_for_name(std::string_view name);

// A payload's name as one path component: "/", "\" and NUL become "_"; the
// empty name, "." and ".." become "file".
std::string upload_file_name(std::string_view name);

}  // namespace kestrune
