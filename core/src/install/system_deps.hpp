#pragma once
// The operating-system packages the downloaded browsers need, installed with the
// distribution's package manager.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "install/installer.hpp"
#include "runtime/types.hpp"

namespace kestrune::install {

enum class PackageManager { Apt, Pacman };

// "apt-get" or "pacman".
std::string_view package_manager_name(PackageManager manager);

struct SystemPackages {
  PackageManager manager = PackageManager::Apt;
  std::vector<std::string> packages;  // sorted by bytes, each once
};

// The distribution key ("debian12-x64") of an os-release text; none for an
// unreadable file.
std::string distribution_key(const std::optional<std::string>& os_release);
std::string detect_linux_distribution(const std::filesystem::path& os_release = "/etc/os-release");

SystemPackages system_packages_for(std::string_view key);

// The commands that install `packages`: the package lists' update, then the install.
std::vector<Command> package_commands(const SystemPackages& packages, bool as_root);

rt::Task<Result<void>> install_system_deps(const BrowserInstaller& installer);

}  // namespace kestrune::install
