#pragma once
// Aria snapshots that reach into frames: the engine snapshots one document at a
// time and shows an iframe as one line carrying its reference; the snapshot of
// each such frame is taken in turn and spliced in below its line.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "runtime/runtime.hpp"

namespace kestrune {

class Frame;

// The engine's snapshot reply.
struct AriaRaw {
  std::string full;                                  // the lines, joined by "\n"
  std::vector<std::string> iframe_refs;              // iframes met, in document order
  std::map<std::string, std::int32_t> iframe_depths; // iframes whose line `full` shows: their level
  bool operator==(const AriaRaw&) const = default;
};

// The options object of the engine's incrementalAriaSnapshot, keys in the order
// depth, mode, refPrefix; depth left out when none, refPrefix when empty.
std::string aria_snapshot_options_json(std::string_view mode, std::optional<std::int32_t> depth,
                                       std::string_view ref_prefix);

// Reads a reply: blank text is an empty record; otherwise an object with the
// three members (others ignored, a repeated one refused) or an array of up to
// three items in that order. Faults: Evaluation "ariaSnapshot parse: …".
Result<AriaRaw> parse_aria_raw(std::string_view text);

// The snapshot's lines with the snapshot of each shown iframe spliced in below
// its line, indented by that line's own indentation and two blanks; `counter`
// numbers the frames snapshotted (prefixes "f1", "f2", … depth first). A depth
// of none or ≤ 0 means no limit; with a limit, an iframe whose frame would get
// no level left keeps its line alone.
rt::Task<Result<std::vector<std::string>>> expand_iframe_snapshots(AriaRaw raw, Frame frame, std::string mode,
                                                                   std::optional<std::int32_t> depth,
                                                                   std::shared_ptr<std::atomic<std::uint32_t>> counter);

}  // namespace kestrune
