#pragma once
// The profile's user.js as the library writes it: the block that sends
// downloads to the profile's folder (a copy of the library's, which this one
// must match), then the library's own preference list, read from its source.
#include <string>

#include "backend/bidi/firefox_preferences.hpp"

namespace bench {

inline std::string firefox_user_js(const std::string& downloads) {
  const std::string dir = "\"" + downloads + "\"";  // a mkdtemp path: nothing to escape
  std::string out =
      "// Downloads land in the profile's own folder without a question.\n"
      "user_pref(\"browser.download.folderList\", 2);\n"
      "user_pref(\"browser.download.dir\", " + dir + ");\n"
      "user_pref(\"browser.download.lastDir\", " + dir + ");\n"
      "user_pref(\"browser.download.useDownloadDir\", true);\n"
      "user_pref(\"browser.download.manager.showWhenStarting\", false);\n"
      "user_pref(\"browser.download.alwaysOpenPanel\", false);\n"
      "user_pref(\"browser.helperApps.alwaysAsk.force\", false);\n"
      "user_pref(\"browser.helperApps.neverAsk.saveToDisk\", \"application/octet-stream, application/pdf\");\n";
  out += kestrune::kFirefoxPreferences;
  return out;
}

}  // namespace bench
