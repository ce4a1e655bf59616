#pragma once
// Optional round-trip times of CDP commands, per method, collected while
// KESTRUNE_RTT_STATS is "1", "on", "yes" or "true".
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrune {

using u128 = unsigned __int128;

struct CdpRttEntry {
  std::uint64_t count = 0;
  u128 total_ns = 0;
  u128 max_ns = 0;
};

class CdpRttStats {
 public:
  void record(std::string_view method, u128 ns);
  // The report text; empty for an empty table.
  std::string format() const;
  // Writes `format()` to standard error.
  void dump() const;

  const std::map<std::string, CdpRttEntry, std::less<>>& entries() const { return entries_; }

 private:
  std::map<std::string, CdpRttEntry, std::less<>> entries_;
};

// Whether a value of KESTRUNE_RTT_STATS turns the statistics on (null: unset).
bool rtt_stats_env_enables(const char* value);

// Decided once per process from the environment; when on, the process-wide
// table is reported at exit.
bool rtt_stats_enabled();

// A table behind its lock.
struct LockedRttStats {
  std::mutex mutex;
  CdpRttStats stats;
};

// The process-wide table (lives until the process ends).
LockedRttStats& global_rtt_stats();

// Records one reply in `connection`'s table, then in the process-wide table.
void record_rtt(LockedRttStats& connection, std::string_view method,
                std::chrono::steady_clock::time_point sent_at);

// Prints the process-wide table to standard error when statistics are on.
void dump_rtt_stats();

// Milliseconds with two decimals, e.g. 1234567 ns -> "1.23".
std::string format_ns_as_ms(u128 ns);

}  // namespace kestrune
