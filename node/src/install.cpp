// The install functions: installing browser builds and system packages, naming the
// browsers folder and finding installed builds. Each call reads the environment
// afresh and makes an installer of its own.
#include <node_api.h>

#include <functional>
#include <optional>
#include <string>

#include "binding/call.hpp"
#include "binding/registry.hpp"
#include "install/cache_lookup.hpp"
#include "install/chrome_install.hpp"
#include "install/firefox_install.hpp"
#include "install/installer.hpp"
#include "install/system_deps.hpp"

namespace kestrune::binding {

namespace {

using PathFactory = std::function<rt::Task<Result<std::string>>()>;
using VoidFactory = std::function<rt::Task<Result<void>>()>;

// Shared last step of the promises that end in a path. It has the shape `async_function` is given
// for its converter: the environment and the finished result.
JsResult<napi_value> path_to_js(napi_env env, std::string path) { return js_string(env, path); }

// A promise of the executable's path; no argument is read.
napi_value install_promise(napi_env env, napi_callback_info info,
                           rt::Task<Result<std::string>> (*work)(install::BrowserInstaller)) {
  // Runs in two stages: the outer lambda is called with the JavaScript call and only hands back a
  // factory, and the factory makes the task that does the work. `work` is a plain function
  // pointer, so both lambdas can copy it freely.
  return async_function(
      env, info, 0,
      [work](Call&) -> JsResult<PathFactory> {
        // The installer is made inside the coroutine, so an installation uses the environment as
        // it is when its task runs. The task reads `work` from this closure, which must therefore
        // be kept until the task has ended.
        return [work]() -> rt::Task<Result<std::string>> {
          co_return co_await work(install::make_browser_installer());
        };
      },
      path_to_js);
}

napi_value install_firefox_js(napi_env env, napi_callback_info info) {
  return install_promise(env, info, install::install_firefox);
}

napi_value install_chromium_js(napi_env env, napi_callback_info info) {
  return install_promise(env, info, install::install_chromium);
}

// Differs from the two functions above only in the installer function handed over; reading the
// call, errors and the result are handled by `install_promise`.
napi_value install_headless_shell_js(napi_env env, napi_callback_info info) {
  return install_promise(env, info, install::install_headless_shell);
}

// Has its own `async_function` call because the work gives no path: the promise resolves to
// undefined.
napi_value install_system_deps_js(napi_env env, napi_callback_info info) {
  return async_function(
      env, info, 0,
      [](Call&) -> JsResult<VoidFactory> {
        return []() -> rt::Task<Result<void>> {
          // A named local stays in the coroutine's frame while the installation is awaited, so the
          // installer lasts until it is finished.
          auto installer = install::make_browser_installer();
          co_return co_await install::install_system_deps(installer);
        };
      },
      [](napi_env env) { return js_undefined(env); });
}

// Chains the two installations in one task, so JavaScript gets a single promise. It resolves to
// the path of the browser; the system packages add nothing to the result.
napi_value install_chromium_with_deps_js(napi_env env, napi_callback_info info) {
  return async_function(
      env, info, 0,
      [](Call&) -> JsResult<PathFactory> {
        return []() -> rt::Task<Result<std::string>> {
          auto installer = install::make_browser_installer();
          // The packages come first, and the browser installation starts only once they have
          // succeeded.
          auto deps = co_await install::install_system_deps(installer);
          // A failure here rejects the promise with the package error and leaves the browser
          // uninstalled.
          if (!deps) co_return std::unexpected(deps.error());
          // The first step is done with the installer, so it can be moved; both steps thus work
          // with the same one.
          co_return co_await install::install_chromium(std::move(installer));
        };
      },
      path_to_js);
}

// Answers at once with a string, unlike the install functions, which return promises.
napi_value get_browser_cache_dir_js(napi_env env, napi_callback_info info) {
  return sync_function(env, info, 0, [](Call& call) -> JsResult<napi_value> {
    return js_string(call.env, path_text(browser_cache_dir()));
  });
}

// A finder's answer: the executable's path, or null.
napi_value finder(napi_env env, napi_callback_info info,
                  std::optional<std::string> (*find)(const std::filesystem::path&)) {
  // Searches during the call and returns no promise. The browsers folder is worked out on each
  // call, so a build installed since the last one can be found.
  return sync_function(env, info, 0, [find](Call& call) -> JsResult<napi_value> {
    auto found = find(browser_cache_dir());
    // A missing build is an ordinary answer and gives null, not an exception, so callers must test
    // the result before using it as a path.
    if (!found) return js_null(call.env);
    return js_string(call.env, *found);
  });
}

napi_value find_installed_firefox_js(napi_env env, napi_callback_info info) {
  return finder(env, info, find_installed_firefox);
}

napi_value find_installed_chromium_js(napi_env env, napi_callback_info info) {
  return finder(env, info, find_installed_chromium);
}

// Looks for the headless shell separately from full Chromium; a caller that accepts either has to
// ask both finders.
napi_value find_installed_headless_shell_js(napi_env env, napi_callback_info info) {
  return finder(env, info, find_installed_headless_shell);
}

// These constants are built when the module is loaded, each pairing the name seen from JavaScript
// with its callback. A new install function needs a declaration here besides its callback.
const FunctionDeclaration install_firefox_declaration("installFirefox", install_firefox_js, "install_firefox");
const FunctionDeclaration install_chromium_declaration("installChromium", install_chromium_js, "install_chromium");
const FunctionDeclaration install_system_deps_declaration("installSystemDeps", install_system_deps_js,
                                                          "install_system_deps");
const FunctionDeclaration get_browser_cache_dir_declaration("getBrowserCacheDir", get_browser_cache_dir_js,
                                                            "get_browser_cache_dir");
const FunctionDeclaration find_installed_firefox_declaration("findInstalledFirefox", find_installed_firefox_js,
                                                             "find_installed_firefox");
const FunctionDeclaration find_installed_chromium_declaration("findInstalledChromium", find_installed_chromium_js,
                                                              "find_installed_chromium");
const FunctionDeclaration install_chromium_with_deps_declaration("installChromiumWithDeps",
                                                                 install_chromium_with_deps_js,
                                                                 "install_chromium_with_deps");
const FunctionDeclaration find_installed_headless_shell_declaration("findInstalledHeadlessShell",
                                                                    find_installed_headless_shell_js,
                                                                    "find_installed_headless_shell");
// The JavaScript name contains `Chromium`, unlike the callback and unlike the matching finder,
// `findInstalledHeadlessShell`. Scripts depend on these strings, so renaming the C++ function must
// not change them.
const FunctionDeclaration install_headless_shell_declaration("installChromiumHeadlessShell",
                                                             install_headless_shell_js,
                                                             "install_chromium_headless_shell");

}  // namespace

}  // namespace kestrune::binding
