/*
 * Checks the table of CDP round-trip times at three levels: the text values that switch it on, the
 * counters and layout of CdpRttStats, and the reports a router causes in a real process. The first
 * levels feed durations in nanoseconds to record and compare what format returns, so no clock is
 * involved. The last one runs in a child process, where the variable has to be set before the
 * router is created.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "backend/cdp/router.hpp"
#include "backend/cdp/rtt_stats.hpp"

using kestrune::CdpRttStats;

// Matching is exact: case counts, spaces are not trimmed, and an unset variable (null) counts as
// off.
TEST(CdpRttStats, EnvValues) {
  for (const char* on : {"1", "on", "yes", "true"}) {
    EXPECT_TRUE(kestrune::rtt_stats_env_enables(on)) << on;
  }
  for (const char* off : {"TRUE", "0", " 1", "", "yes ", "off"}) {
    EXPECT_FALSE(kestrune::rtt_stats_env_enables(off)) << off;
  }
  EXPECT_FALSE(kestrune::rtt_stats_env_enables(nullptr));
}

TEST(CdpRttStats, EmptyTablePrintsNothing) {
  EXPECT_EQ(CdpRttStats{}.format(), "");
}

TEST(CdpRttStats, TableText) {
  CdpRttStats s;
  s.record("M", 1234567);
  // Averages are cut, not rounded: 1234567 ns is 1234.567 us and prints as 1234.5.
  EXPECT_EQ(s.format(),
            "─── kestrune CDP RTT stats ─── total_calls=1  total_time=1.23ms\n"
            "  method                                              count    total_ms      avg_us      max_us\n"
            "  M                                                       1        1.23      1234.5      1234.5\n");

  CdpRttStats t;
  t.record("Runtime.evaluate", 5000);
  t.record("Page.navigate", 2000000);
  t.record("Page.navigate", 3000000);
  t.record("Target.createTarget", 5000000);  // same total as Page.navigate
  t.record("DOM.averylongmethodnamethatdoesnotfitinfortyeightcolumns", 0);
  // Rows go by falling total, not by call order. The sum is 10005000 ns, printed as 10.00. A name
  // wider than its column is kept whole and pushes the numbers right.
  EXPECT_EQ(t.format(),
            "─── kestrune CDP RTT stats ─── total_calls=5  total_time=10.00ms\n"
            "  method                                              count    total_ms      avg_us      max_us\n"
            "  Page.navigate                                           2        5.00      2500.0      3000.0\n"
            "  Target.createTarget                                     1        5.00      5000.0      5000.0\n"
            "  Runtime.evaluate                                        1        0.00         5.0         5.0\n"
            "  DOM.averylongmethodnamethatdoesnotfitinfortyeightcolumns        1        0.00         0.0         0.0\n");
}

TEST(CdpRttStats, RecordKeepsCountTotalAndMax) {
  CdpRttStats s;
  s.record("A", 7);
  s.record("A", 3);
  const auto& e = s.entries().at("A");
  EXPECT_EQ(e.count, 2u);
  EXPECT_EQ(static_cast<unsigned long long>(e.total_ns), 10u);
  EXPECT_EQ(static_cast<unsigned long long>(e.max_ns), 7u);
  // 2 to the power of 70 does not fit in 64 bits, so this fails if the formatter narrows its
  // argument.
  EXPECT_EQ(kestrune::format_ns_as_ms(static_cast<kestrune::u128>(1) << 70),
            "1180591620717411.30");
}

// A fresh process decides the switch from its environment: a connection's
// table is printed when its router goes, the process-wide one at exit.
TEST(CdpRttStatsDeathTest, ReportsAtConnectionEndAndAtExit) {
  // This style starts the test binary again for the child, so no earlier test has already settled
  // the switch there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("KESTRUNE_RTT_STATS", "yes", 1);
        auto router = kestrune::CdpRouter::create();
        for (int i = 0; i < 2; ++i) {
          auto cmd = router->prepare_command(std::nullopt, "Target.getTargets", nlohmann::json::object());
          // The reply must carry the id of the prepared command, as that is what pairs the two
          // into one measured call.
          router->dispatch_message("{\"id\":" + std::to_string(cmd->id) + ",\"result\":{}}");
        }
        router.reset();
        std::fputs("-- released --\n", stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^─── kestrune CDP RTT stats ─── total_calls=2  total_time=[0-9]+\\.[0-9][0-9]ms\n"
      "  method +count +total_ms +avg_us +max_us\n"
      "  Target\\.getTargets +2 +[0-9.]+ +[0-9.]+ +[0-9.]+\n"
      "-- released --\n"
      "─── kestrune CDP RTT stats ─── total_calls=2 ");
}
