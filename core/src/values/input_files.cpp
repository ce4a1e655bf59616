/*
 * Derives what an upload needs from a file name alone: a MIME type found by extension in a fixed
 * table, and a form of the name that fits in one path component.
 */
#include "values/input_files.hpp"

#include <array>
#include <utility>

namespace kestrune {

// The returned view points at string literals, so it stays valid after the call.
std::string_view mime_type_for_name(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
      {"txt", "text/plain"},        {"text", "text/plain"},      {"htm", "text/html"},
      {"html", "text/html"},        {"css", "text/css"},         {"csv", "text/csv"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},  {"json", "application/json"},
      {"xml", "application/xml"},   {"pdf", "application/pdf"},  {"zip", "application/zip"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"svg", "image/svg+xml"},    {"webp", "image/webp"},
  }};
  // "a.tar.GZ" is looked up as "gz", and a bare "json" as itself.
  const auto dot = name.rfind('.');
  std::string_view extension = dot == std::string_view::npos ? name : name.substr(dot + 1);
  std::string lowered(extension);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [ext, type] : kTypes)
    if (ext == lowered) return type;
  return "application/octet-stream";
}

std::string upload_file_name(std::string_view name) {
  // These names hold no separator, so the loop below would leave them unchanged. "../a" does go
  // through it and becomes ".._a".
  if (name.empty() || name == "." || name == "..") return "file";
  std::string out(name);
  for (char& c : out)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  return out;
}

}  // namespace kestrune
