// Libraries opened on first use: a missing one is an error that names it.
#include "util/shared_library.hpp"

#include <gtest/gtest.h>

namespace kestrune::util {

TEST(SharedLibrary, OpensByNameAndFindsFunctionsOrSaysWhatIsMissing) {
  SharedLibrary libc("libc.so.6");
  ASSERT_TRUE(libc.loaded()) << libc.error();
  EXPECT_EQ(libc.error(), "");
  using Strlen = std::size_t(const char*);
  auto* length = libc.function<Strlen>("strlen");
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
  EXPECT_EQ(libc.symbol("no_such_function_in_libc"), nullptr);

  SharedLibrary missing("libkestrune-no-such-library.so.1");
  EXPECT_FALSE(missing.loaded());
  EXPECT_TRUE(missing.error().starts_with("cannot load libkestrune-no-such-library.so.1: ")) << missing.error();
  EXPECT_EQ(missing.symbol("strlen"), nullptr);
}

}  // namespace kestrune::util
