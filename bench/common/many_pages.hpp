#pragma once
// The many-pages rows (no library code): how long the loops run, and how a
// row's samples are printed in the format of samples.hpp.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/samples.hpp"

namespace bench {

// Before the first row every page runs its loop unrecorded for `settle`; each
// page count then runs `warmup` unrecorded and `windows` timed windows of
// `window`, one sample each. bench/js/many_pages.js uses the same times.
struct ManyPagesTimes {
  Clock::duration settle = std::chrono::milliseconds(3000);
  Clock::duration warmup = std::chrono::milliseconds(1000);
  Clock::duration window = std::chrono::milliseconds(2000);
  int windows = 3;

  // Every time multiplied by `f`, at least 50 ms.
  static ManyPagesTimes scaled(double f) {
    ManyPagesTimes t;
    for (Clock::duration* d : {&t.settle, &t.warmup, &t.window}) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d).count();
      *d = std::chrono::milliseconds(std::max<long>(50, static_cast<long>(static_cast<double>(ms) * f)));
    }
    return t;
  }
};

// One row's samples (calls per second), its summary, and what the process
// spent per call between `before` and `after`.
inline void report_rates(const std::string& operation, const char* mode, const std::vector<double>& rates,
                         const Usage& before, const Usage& after, long calls) {
  for (double r : rates) std::printf("sample %s %s %.1f\n", operation.c_str(), mode, r);
  auto sorted = rates;
  std::sort(sorted.begin(), sorted.end());
  if (!sorted.empty())
    std::printf("# %s %s n=%zu median=%.1f min=%.1f calls/s\n", operation.c_str(), mode, sorted.size(),
                sorted[sorted.size() / 2], sorted.front());
  if (calls > 0) {
    const double k = static_cast<double>(calls);
    std::printf("usage %s %s %.1f %.2f %.2f\n", operation.c_str(), mode, (after.cpu_us - before.cpu_us) / k,
                (after.voluntary - before.voluntary) / k, (after.involuntary - before.involuntary) / k);
  }
  std::fflush(stdout);
}

}  // namespace bench
