// The names and types of files handed to file inputs and drops.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "values/input_files.hpp"

namespace {

using namespace kestrune;

// The type follows from the text after the last dot, compared without case: data.tar.json is JSON,
// while archive.tar.gz is judged by "gz" alone. An unknown or empty extension falls back to
// application/octet-stream.
TEST(InputFiles, MimeTypeByExtension) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"report.PDF", "application/pdf"},
      {"photo.JpEg", "image/jpeg"},
      {"archive.tar.gz", "application/octet-stream"},
      {"data.tar.json", "application/json"},
      {"json", "application/json"},  // no dot: the whole name counts
      {"notes.", "application/octet-stream"},
      {"", "application/octet-stream"},
      {".svg", "image/svg+xml"},
      {"page.html.bak", "application/octet-stream"},
  };
  for (const auto& [name, type] : rows) EXPECT_EQ(mime_type_for_name(name), type) << name;
}

// Slash, backslash and NUL each become an underscore, so "../x" turns into the single name ".._x".
// An empty name and the directory names "." and ".." become "file", but "..." is an ordinary name
// and stays.
TEST(InputFiles, UploadNamesAreOnePathComponent) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"../x", ".._x"},
      {"a/b", "a_b"},
      {"a\\b", "a_b"},
      {"/etc/passwd", "_etc_passwd"},
      {std::string("a\0b", 3), "a_b"},
      {"", "file"},
      {".", "file"},
      {"..", "file"},
      {"...", "..."},
      {"report.pdf", "report.pdf"},
  };
  for (const auto& [name, expected] : rows) EXPECT_EQ(upload_file_name(name), expected) << name;
}

}  // namespace
