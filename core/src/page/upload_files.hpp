#pragma once
// The files of file-input and drop actions on disk: payloads written into a
// page's private upload folder, paths made absolute and checked, dropped
// files read with their names and types. Blocking: run on the blocking pool.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error.hpp"
#include "values/input_files.hpp"

namespace kestrune {

// Writes each payload into a folder of its own below `folder` ("<ns>-<i>",
// mode 0700) under its one-component name (mode 0600, never following or
// replacing what is there); the files' paths in order.
Result<std::vector<std::string>> write_upload_payloads(const std::filesystem::path& folder,
                                                       const std::vector<FilePayload>& payloads);

// The paths made absolute; a path that names no readable regular file fails
// with Backend "failed to read upload file <path>: <system text>".
Result<std::vector<std::string>> checked_upload_paths(const std::vector<std::string>& paths);

// The drop argument's "payloads": {name, mimeType, buffer (base64)} per file,
// paths read now; Backend "failed to read drop file <path>: <system text>".
Result<nlohmann::json> drop_payloads(const InputFiles& files);

}  // namespace kestrune
