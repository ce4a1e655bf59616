#pragma once
// The user's cache and home folders, read afresh from the environment and the
// password database on every call. Nothing is created or checked.
#include <filesystem>
#include <optional>

namespace kestrune::install {

// XDG_CACHE_HOME when set, not empty and absolute (byte for byte); else the
// home folder joined with ".cache"; none without a home folder.
std::optional<std::filesystem::path> cache_dir();

// HOME when set and not empty; else the home field of the real user's entry in
// the password database; none when neither gives one.
std::optional<std::filesystem::path> home_dir();

}  // namespace kestrune::install
