#include "install/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kestrune::install {
namespace {

// Sets (or unsets, for nullopt) an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::optional<std::filesystem::path> password_home() {
  passwd* pw = getpwuid(getuid());
  if (!pw || !pw->pw_dir || !*pw->pw_dir) return std::nullopt;
  return std::filesystem::path(pw->pw_dir);
}

TEST(UserFolders, CacheDirRules) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<std::string> cache;
  };
  const Case cases[] = {
      {"/x/cache/", "/h", "/x/cache/"},       // absolute: taken byte for byte
      {"rel/cache", "/h", "/h/.cache"},       // relative: ignored
      {"", "/h/", "/h/.cache"},               // empty: ignored
      {std::nullopt, "/h", "/h/.cache"},
      {std::string("/caf\xE9"), "/h", std::string("/caf\xE9")},  // not UTF-8: kept as bytes
  };
  for (const auto& c : cases) {
    EnvVar xdg("XDG_CACHE_HOME", c.xdg);
    EnvVar home("HOME", c.home);
    auto got = cache_dir();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->native(), *c.cache);
  }
}

TEST(UserFolders, HomeFallsBackToThePasswordDatabase) {
  {
    EnvVar home("HOME", "/somewhere");
    EXPECT_EQ(home_dir(), std::filesystem::path("/somewhere"));
  }
  for (auto value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    EnvVar home("HOME", value);
    EnvVar xdg("XDG_CACHE_HOME", std::nullopt);
    EXPECT_EQ(home_dir(), password_home());
    auto expected_cache = password_home();
    if (expected_cache) *expected_cache /= ".cache";
    EXPECT_EQ(cache_dir(), expected_cache);
  }
}

}  // namespace
}  // namespace kestrune::install
