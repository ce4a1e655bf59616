#pragma once
// Chrome for Testing and headless-shell installs from the service's list of last
// known good versions.
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "install/installer.hpp"
#include "runtime/types.hpp"

namespace kestrune::install {

struct CftDownload {
  std::string platform;
  std::string url;
};

struct CftDownloads {
  std::vector<CftDownload> chrome;
  std::vector<CftDownload> chrome_headless_shell;
};

struct CftChannel {
  std::string version;
  CftDownloads downloads;
};

struct CftChannels {
  CftChannel stable;
};

struct CftResponse {
  CftChannels channels;
};

enum class CftProduct { Chrome, HeadlessShell };

// Reads the list; the failure is the reader's detail.
std::expected<CftResponse, std::string> parse_cft_response(std::string_view body);

rt::Task<Result<CftResponse>> fetch_cft_versions(const BrowserInstaller& installer);

// The list's platform key of this build ("linux64").
std::string_view cft_platform();

struct CftSelection {
  std::string version;
  CftDownload download;
};
// The Stable version and the product's first entry for exactly `platform`.
Result<CftSelection> select_cft_download(const CftResponse& response, CftProduct product, std::string_view platform);

// Each gives the installed executable's path.
rt::Task<Result<std::string>> install_chromium(BrowserInstaller installer);
rt::Task<Result<std::string>> install_headless_shell(BrowserInstaller installer);

}  // namespace kestrune::install
