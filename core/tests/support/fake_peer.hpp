#pragma once
// The scripted fake browser (tests/peer/fake_cdp_peer.cpp): NUL-framed JSON on
// descriptors 3 (in) and 4 (out). See that file for the script steps.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/process.hpp"

namespace test_support {

// The built helper binary.
std::string fake_peer_path();

// The argument that hands the peer its script (a JSON array of steps); pass it
// among a launch's browser arguments.
std::string fake_script_arg(const nlohmann::json& steps);

// Started directly: one socket on its 3 and 4, this process keeps the other end.
struct FakePeer {
  kestrune::ChildProcess child;
  kestrune::UniqueFd fd;
};
kestrune::Result<FakePeer> start_fake_peer(const nlohmann::json& steps, std::vector<std::string> extra_args = {});

}  // namespace test_support
