// The record a Firefox page keeps of its navigations: what a navigating
// command under way needs stays, the rest goes, and the records stay bounded
// over thousands of navigations.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "backend/bidi/page.hpp"
#include "network/network.hpp"
#include "support/run_task.hpp"
#include "support/test_file_scope.hpp"

namespace KESTRUNE_TEST_FILE {

using namespace kestrune;
using test_support::run;

std::shared_ptr<Request> document(std::string id) {
  RequestInit init;
  init.request_id = std::move(id);
  init.is_navigation = true;
  return Request::create(std::move(init));
}

// The request recorded for `navigation`, as a command that asks now finds it.
std::shared_ptr<Request> asked(BidiNavigations& navigations, std::string navigation) {
  return run([&]() -> rt::Task<std::shared_ptr<Request>> {
    co_return co_await navigations.wait_request(navigation, rt::Clock::now() + std::chrono::milliseconds(50));
  }());
}

TEST(BidiNavigationRecords, ACommandsNavigationStaysAmongThousandsOfFrames) {
  auto navigations = std::make_shared<BidiNavigations>();
  {
    auto command = BidiNavigations::begin(navigations);
    navigations->request("main", document("M"));
    navigations->ended("main");
    // Its frames' navigations, more than are kept, all finished.
    for (int i = 0; i < 3000; ++i) {
      const std::string id = "frame" + std::to_string(i);
      navigations->request(id, document(id));
      navigations->ended(id);
      ASSERT_LE(navigations->size(), BidiNavigations::kKept);
    }
    // Finished records went oldest first: the command's own navigation too,
    // had it not been asked for yet. A navigation still under way stays.
    auto pending = BidiNavigations::begin(navigations);
    navigations->request("late", document("L"));
    for (int i = 0; i < 3000; ++i) {
      const std::string id = "more" + std::to_string(i);
      navigations->request(id, document(id));
      navigations->ended(id);
    }
    EXPECT_LE(navigations->size(), BidiNavigations::kKept);
    auto late = asked(*navigations, "late");
    ASSERT_TRUE(late);
    EXPECT_EQ(late->request_id(), "L");
  }
  // With no command under way nobody can ask: nothing is kept.
  EXPECT_EQ(navigations->size(), 0u);
}

TEST(BidiNavigationRecords, ManyNavigationsOfAPageEachFindTheirRequest) {
  auto navigations = std::make_shared<BidiNavigations>();
  for (int n = 0; n < 2000; ++n) {
    auto command = BidiNavigations::begin(navigations);
    const std::string main = "main" + std::to_string(n);
    navigations->request(main, document(main));
    // Two frames per page; their events may come before or after the answer.
    for (const char* frame : {"a", "b"}) {
      const std::string id = main + frame;
      navigations->request(id, document(id));
      navigations->ended(id);
    }
    navigations->ended(main);
    auto found = asked(*navigations, main);
    ASSERT_TRUE(found) << n;
    EXPECT_EQ(found->request_id(), main);
    // One that ended without a request is found as ended.
    navigations->ended(main + "-none");
    EXPECT_FALSE(asked(*navigations, main + "-none"));
  }
  EXPECT_EQ(navigations->size(), 0u);
}

TEST(BidiNavigationRecords, FinishedRecordsGoWithAge) {
  auto navigations = std::make_shared<BidiNavigations>();
  auto command = BidiNavigations::begin(navigations);
  const auto start = rt::Clock::now();
  navigations->request("old", document("O"), start);
  navigations->ended("old", start);
  navigations->request("open", document("P"), start);
  EXPECT_EQ(navigations->size(), 2u);
  navigations->ended("new", start + BidiNavigations::kMaxAge + std::chrono::seconds(1));
  // The finished one is gone; the one still under way stays.
  EXPECT_EQ(navigations->size(), 2u);
  EXPECT_FALSE(asked(*navigations, "old"));
  EXPECT_TRUE(asked(*navigations, "open"));
}

}  // namespace KESTRUNE_TEST_FILE
