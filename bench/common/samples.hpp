#pragma once
// Timing helpers shared by the benchmark programs (no library code): a
// stopwatch, and the one output format run.sh reads.
//
// Every measured operation prints one line to standard output:
//   sample <operation> <mode> <value>
// the value in microseconds for a time, in kB for a memory reading;
// and, at the end of each operation, a summary line for people:
//   # <operation> <mode> n=<count> median=<us> min=<us>
// and one line of what the client process spent per recorded operation, all
// threads together (the browser is a process of its own and not counted):
//   usage <operation> <mode> <cpu us> <voluntary switches> <involuntary switches>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// This process's CPU time and context switches so far (every thread).
struct Usage {
  double cpu_us = 0;
  double voluntary = 0;
  double involuntary = 0;
  static Usage now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
    return Usage{us(u.ru_utime) + us(u.ru_stime), static_cast<double>(u.ru_nvcsw), static_cast<double>(u.ru_nivcsw)};
  }
};

class Samples {
 public:
  Samples(std::string operation, std::string mode) : operation_(std::move(operation)), mode_(std::move(mode)) {}
  // Records one sample; the usage counted is what lies between the first
  // sample's start and the last sample's end.
  void add(Clock::duration d) { add_value(micros(d)); }
  void add_value(double v) {
    if (values_.empty()) first_ = Usage::now();  // approximately the first sample's end
    values_.push_back(v);
    last_ = Usage::now();
    std::printf("sample %s %s %.1f\n", operation_.c_str(), mode_.c_str(), v);
  }
  // Prints the summary line; the samples stay.
  void summary() const {
    if (values_.empty()) return;
    auto sorted = values_;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    std::printf("# %s %s n=%zu median=%.1f min=%.1f\n", operation_.c_str(), mode_.c_str(), n, median, sorted.front());
    if (n > 1) {
      const double k = static_cast<double>(n - 1);
      std::printf("usage %s %s %.1f %.2f %.2f\n", operation_.c_str(), mode_.c_str(), (last_.cpu_us - first_.cpu_us) / k,
                  (last_.voluntary - first_.voluntary) / k, (last_.involuntary - first_.involuntary) / k);
    }
    std::fflush(stdout);
  }

 private:
  std::string operation_;
  std::string mode_;
  std::vector<double> values_;
  Usage first_;
  Usage last_;
};

// How many times each operation runs; the first `warmup` are not recorded.
struct Counts {
  int evaluate = 500;
  int press = 200;
  int click = 100;
  int goto_ = 40;
  int screenshot = 30;
  int launch = 5;
  int burst = 200;  // evaluations timed while a request burst is in flight
  int warmup = 50;
  // Before the first timed row, `1+1` is evaluated unrecorded for this long
  // (milliseconds), so that the browser's start-up work and the first calls'
  // warm-up, in the page and in the client, are over in every program alike.
  int settle_ms = 3000;
  int pages = 10;  // pages open when memory is read (not scaled)

  // Every repetition count multiplied by `f`, at least 1.
  static Counts scaled(double f) {
    Counts c;
    auto s = [f](int n) { return std::max(1, static_cast<int>(n * f)); };
    for (int* n : {&c.evaluate, &c.press, &c.click, &c.goto_, &c.screenshot, &c.launch, &c.burst, &c.warmup, &c.settle_ms}) *n = s(*n);
    return c;
  }
};

// The event-burst row. Every `kBurstEvaluates` timed evaluations share one
// burst: just before the first, an untimed evaluation starts
// 170 loopback requests in the page (each one is about six
// Network events with the Network domain on, so the client reads about a
// thousand events while it times those evaluations); after the last, an
// untimed evaluation waits for every request of the burst to end.
inline constexpr int kBurstEvaluates = 5;
inline constexpr const char* kBurstStart =
    "(() => { window.__bench_burst = Promise.all(Array.from({ length: 170 }, "
    "(_, i) => fetch('/ping?b=' + i).then((r) => r.text()))); return 0; })()";
inline constexpr const char* kBurstEnd = "window.__bench_burst.then(() => 0)";

}  // namespace bench
