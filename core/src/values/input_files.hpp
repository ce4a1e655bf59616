#pragma once
// Files handed to a file input: paths on disk, or payloads held in memory.
#include <string>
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

}  // namespace kestrune
