#pragma once
// Timing helpers shared by the benchmark programs (no library code): a
// stopwatch, and the one output format run.sh reads.
//
// Every measured operation prints one line to standard output:
//   sample <operation> <mode> <microseconds>
// and, at the end of each operation, a summary line for people:
//   # <operation> <mode> n=<count> median=<us> min=<us>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

class Samples {
 public:
  Samples(std::string operation, std::string mode) : operation_(std::move(operation)), mode_(std::move(mode)) {}
  void add(Clock::duration d) {
    const double us = micros(d);
    values_.push_back(us);
    std::printf("sample %s %s %.1f\n", operation_.c_str(), mode_.c_str(), us);
  }
  // Prints the summary line; the samples stay.
  void summary() const {
    if (values_.empty()) return;
    auto sorted = values_;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    std::printf("# %s %s n=%zu median=%.1f min=%.1f\n", operation_.c_str(), mode_.c_str(), n, median, sorted.front());
    std::fflush(stdout);
  }

 private:
  std::string operation_;
  std::string mode_;
  std::vector<double> values_;
};

// How many times each operation runs; the first `warmup` are not recorded.
struct Counts {
  int evaluate = 500;
  int press = 200;
  int goto_ = 40;
  int screenshot = 30;
  int launch = 5;
  int warmup = 50;
};

}  // namespace bench
