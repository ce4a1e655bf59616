/*
 * Starts the scripted peer as a child process on one end of a socket pair and returns the process
 * with the other end.
 */
#include "support/fake_peer.hpp"

namespace test_support {

using namespace kestrune;

std::string fake_peer_path() { return KESTRUNE_FAKE_PEER; }

std::string fake_script_arg(const nlohmann::json& steps) { return "--fake-script=" + steps.dump(); }

Result<FakePeer> start_fake_peer(const nlohmann::json& steps, std::vector<std::string> extra_args) {
  auto sockets = make_socket_pair();
  if (!sockets) return std::unexpected(sockets.error());
  SpawnOptions o;
  o.program = fake_peer_path();
  o.args = std::move(extra_args);
  o.args.push_back(fake_script_arg(steps));
  o.std_in = Stdio::null();
  // The same socket twice, since it carries both directions: the child reads on 3 and writes on 4.
  o.child_fds = {sockets->second.get(), sockets->second.get()};
  o.new_session = true;
  auto child = spawn_process(o);
  if (!child) return std::unexpected(child.error());
  return FakePeer{std::move(*child), std::move(sockets->first)};
}

}  // namespace test_support
