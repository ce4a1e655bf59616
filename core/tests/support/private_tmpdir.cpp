// Every test process runs with its own TMPDIR, removed when the tests end.
// Browsers put folders of their own there (Chromium's singleton socket folder
// outlives a killed browser), and tests that launch one without a scratch
// folder of their own would otherwise leave them in the shared /tmp.
#include <gtest/gtest.h>

#include <memory>

#include "support/scratch_dir.hpp"

namespace {

class PrivateTmpdir : public ::testing::Environment {
 public:
  void SetUp() override { dir_ = std::make_unique<test_support::ScratchDir>(); }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<test_support::ScratchDir> dir_;
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new PrivateTmpdir);

}  // namespace
