/*
 * Moves the calling thread into a new network namespace and configures it by running `ip` from
 * that same thread. The constructor records the first failure in error_ instead of throwing, and
 * the destructor undoes only the steps that were reached. Since setns() acts on the calling
 * thread, the object must be destroyed on the thread that made it.
 */
#include "testing/private_network.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "testing/process.hpp"

namespace tovrek::testing {
namespace {

// `ip` run from this thread acts on the thread's namespace.
bool private_network_ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  return run(std::move(args), std::chrono::seconds(30), {.dir = {}, .discard_output = true}).status == 0;
}

}  // namespace

PrivateNetwork::PrivateNetwork(const std::string& prefix) {
  if (::geteuid() != 0) {
    error_ = "a network namespace needs root";
    return;
  }
  // Opened before unshare(), because afterwards this path would name the new namespace.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home_ < 0) {
    error_ = std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
    return;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    error_ = std::string("unshare(CLONE_NEWNET) was refused: ") + std::strerror(errno);
    return;
  }
  // Set before the `ip` commands, so the thread is taken back even when one of them fails.
  moved_ = true;
  const bool made = private_network_ip({"link", "set", "lo", "up"}) &&
                    private_network_ip({"link", "add", "tvk0", "type", "veth", "peer", "name", "tvk1"}) &&
                    private_network_ip({"addr", "add", prefix, "dev", "tvk0"}) &&
                    private_network_ip({"link", "set", "tvk0", "up"}) && private_network_ip({"link", "set", "tvk1", "up"});
  if (!made) error_ = "cannot give the namespace an interface at " + prefix + " (is `ip` installed?)";
}

PrivateNetwork::~PrivateNetwork() {
  if (moved_) ::setns(home_, CLONE_NEWNET);
  if (home_ >= 0) ::close(home_);
}

}  // namespace tovrek::testing
