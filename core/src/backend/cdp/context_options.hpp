#pragma once
// A browser context's emulation options as CDP commands for one Chromium page:
// device metrics, media emulation and the branches of applying a context's
// options (one independent command list per option, run concurrently by the
// page, failures collected under the branch labels). Pure: nothing is sent here.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/cdp/utility.hpp"  // CdpCommand
#include "error.hpp"
#include "values/context_options.hpp"

namespace kestrune {

struct ViewportRecord {
  std::int64_t width = 1280;
  std::int64_t height = 720;
  double device_scale_factor = 1.0;
  bool mobile = false;
  bool touch = false;
  bool landscape = false;
};

// The parameters of `Emulation.setDeviceMetricsOverride` for a viewport.
nlohmann::json device_metrics_params(const ViewportRecord& viewport);

// `Emulation.setEmulatedMedia` {media, features}.
CdpCommand emulate_media_command(const MediaRecord& media);

// `Emulation.setTouchEmulationEnabled` of a touch viewport (its outcome is ignored).
CdpCommand touch_emulation_command();

// What the page has already set up itself and re-applying must keep.
struct ContextPageState {
  std::optional<std::string> browser_context_id;
  bool page_viewport_set = false;               // a page-level viewport is kept
  std::optional<std::string> downloads_folder;  // downloads already set up by the page
};

inline constexpr std::string_view kBlockServiceWorkersScript =
    "if(navigator.serviceWorker){navigator.serviceWorker.register=()=>Promise.reject(new "
    "Error('Service workers blocked'))}";

// One step of a branch, run in order, each awaited before the next.
struct BranchSend {
  CdpCommand command;
  bool ignore_outcome = false;  // the reply or error does not end the branch
  bool browser_target = false;  // sent without the page's session id
};
// Through the page's metrics cache: the metrics command only when the
// parameters differ from the cached ones, then touch emulation when set.
struct BranchSetViewport {
  ViewportRecord viewport;
  nlohmann::json metrics;  // device_metrics_params, possibly with the screen size
};
// Store the context's credentials on the page, then enable interception.
struct BranchHttpCredentials {
  HttpCredentials credentials;
};
using BranchStep = std::variant<BranchSend, BranchSetViewport, BranchHttpCredentials>;

struct ContextOptionBranch {
  std::string_view label;
  std::vector<BranchStep> steps;
};

// The branches that run for these options, in their fixed order.
std::vector<ContextOptionBranch> context_option_branches(const ContextEmulationOptions& options,
                                                         const ContextPageState& page);

// The outcome of applying the options from each branch's result (same order as
// the branches): a Backend error "label: message; label: message" when any failed.
Result<void> collect_branch_failures(const std::vector<ContextOptionBranch>& branches,
                                     const std::vector<Result<void>>& outcomes);

}  // namespace kestrune
