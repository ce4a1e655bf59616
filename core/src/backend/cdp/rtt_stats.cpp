/*
 * Accumulates command round-trip times per method and renders them as a text table on standard
 * error. Each measured reply goes through `record_rtt` into two tables, the connection's and the
 * process-wide one, each under its own mutex. `CdpRttStats` does no locking itself, so callers
 * hold the mutex around `record` and `dump`. The first call of `rtt_stats_enabled` fixes the
 * on/off choice and, when on, registers the exit report.
 */
#include "backend/cdp/rtt_stats.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kestrune {

namespace {

std::string u128_text(u128 v) {
  if (v == 0) return "0";
  // 2^128 - 1 has 39 digits, so 40 bytes suffice; they are filled from the end because the lowest
  // digit comes first.
  char buf[40];
  int i = 40;
  while (v > 0) {
    buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(buf + i, buf + 40);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes (10xxxxxx) are skipped, so "é" counts as one character and columns
    // stay aligned.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The spaces go after the text, which left-aligns it; text wider than `width` is kept whole and
// pushes the row out.
void pad_left(std::string& out, std::string_view s, std::size_t width) {
  out.append(s);
  for (std::size_t n = char_count(s); n < width; ++n) out.push_back(' ');
}

void pad_right(std::string& out, std::string_view s, std::size_t width) {
  for (std::size_t n = char_count(s); n < width; ++n) out.push_back(' ');
  out.append(s);
}

void append_row(std::string& out, std::string_view a, std::string_view b, std::string_view c,
                std::string_view d, std::string_view e) {
  out.append("  ");
  pad_left(out, a, 48);
  out.append("  ");
  pad_right(out, b, 7);
  out.append("  ");
  pad_right(out, c, 10);
  out.append("  ");
  pad_right(out, d, 10);
  out.append("  ");
  pad_right(out, e, 10);
  out.push_back('\n');
}

void dump_global_at_exit() {
  auto& g = global_rtt_stats();
  std::lock_guard lock(g.mutex);
  g.stats.dump();
}

}  // namespace

std::string format_ns_as_ms(u128 ns) {
  // Digits past the second decimal are cut, not rounded. 1050000 ns leaves 50000 / 10000 = 5,
  // which needs the leading zero to read "1.05".
  std::string frac = u128_text((ns % 1000000) / 10000);
  if (frac.size() < 2) frac.insert(0, 2 - frac.size(), '0');
  return u128_text(ns / 1000000) + "." + frac;
}

void CdpRttStats::record(std::string_view method, u128 ns) {
  auto it = entries_.find(method);
  if (it == entries_.end()) it = entries_.emplace(std::string(method), CdpRttEntry{}).first;
  auto& e = it->second;
  e.count += 1;
  e.total_ns += ns;
  if (ns > e.max_ns) e.max_ns = ns;
}

std::string CdpRttStats::format() const {
  if (entries_.empty()) return {};
  std::vector<const std::pair<const std::string, CdpRttEntry>*> rows;
  rows.reserve(entries_.size());
  std::uint64_t calls = 0;
  u128 total = 0;
  for (const auto& kv : entries_) {
    rows.push_back(&kv);
    calls += kv.second.count;
    total += kv.second.total_ns;
  }
  // Largest total first; methods with equal totals keep the map's alphabetical order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](auto* a, auto* b) { return a->second.total_ns > b->second.total_ns; });

  std::string out = "─── kestrune CDP RTT stats ─── total_calls=";
  out += std::to_string(calls);
  out += "  total_time=";
  out += format_ns_as_ms(total);
  out += "ms\n";
  append_row(out, "method", "count", "total_ms", "avg_us", "max_us");
  for (auto* row : rows) {
    const auto& e = row->second;
    std::string avg = "0.0";
    if (e.count > 0) {
      // Works in tenths of a microsecond to keep one decimal: 10000 ns over 3 calls gives 100 / 3
      // = 33, printed "3.3".
      u128 t = (e.total_ns / 100) / e.count;
      avg = u128_text(t / 10) + "." + u128_text(t % 10);
    }
    std::string max = u128_text(e.max_ns / 1000) + "." + u128_text((e.max_ns % 1000) / 100);
    append_row(out, row->first, std::to_string(e.count), format_ns_as_ms(e.total_ns), avg, max);
  }
  return out;
}

void CdpRttStats::dump() const {
  std::string text = format();
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool rtt_stats_env_enables(const char* value) {
  if (value == nullptr) return false;
  return std::strcmp(value, "1") == 0 || std::strcmp(value, "on") == 0 ||
         std::strcmp(value, "yes") == 0 || std::strcmp(value, "true") == 0;
}

bool rtt_stats_enabled() {
  static const bool enabled = [] {
    bool on = rtt_stats_env_enables(std::getenv("KESTRUNE_RTT_STATS"));
    if (on) {
      global_rtt_stats();  // built before the handler can run
      std::atexit(dump_global_at_exit);
    }
    return on;
  }();
  return enabled;
}

LockedRttStats& global_rtt_stats() {
  // Never destroyed: the exit report and late readers may still use it.
  static LockedRttStats* table = new LockedRttStats();
  return *table;
}

void record_rtt(LockedRttStats& connection, std::string_view method,
                std::chrono::steady_clock::time_point sent_at) {
  auto now = std::chrono::steady_clock::now();
  u128 ns = 0;
  // A reply stamped no later than its command counts as 0 ns, since a negative difference would
  // become huge as unsigned.
  if (now > sent_at) {
    ns = static_cast<u128>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent_at).count());
  }
  {
    // This lock is released before the global one is taken, so the two are never held together and
    // no lock order arises.
    std::lock_guard lock(connection.mutex);
    connection.stats.record(method, ns);
  }
  auto& g = global_rtt_stats();
  std::lock_guard lock(g.mutex);
  g.stats.record(method, ns);
}

// The table is not cleared, so the exit report includes these numbers again.
void dump_rtt_stats() {
  if (!rtt_stats_enabled()) return;
  auto& g = global_rtt_stats();
  std::lock_guard lock(g.mutex);
  g.stats.dump();
}

}  // namespace kestrune
