#pragma once
// coturn's turnserver as a test peer, from a configuration generated in a
// scratch directory: by default a loopback TURN server on a free port with
// long-term credentials (user alice, password secret, realm tovrek.test).
// The constructor returns once the server's ports are bound (ready()), or
// its deadline passed; one that could not bind its port is started again
// on another (on loopback), so `port` is known once it returns.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/peers/peer_start.hpp"
#include "testing/process.hpp"
#include "testing/scratch.hpp"

namespace tovrek::testing {

class Coturn {
 public:
  static std::optional<std::string> program();
  static bool available() { return program().has_value(); }

  // On loopback, on a free port; `extra` adds configuration lines.
  explicit Coturn(const std::string& extra = "");
  // A plain STUN server on loopback (no TURN, no credentials).
  struct StunOnly {};
  explicit Coturn(StunOnly);
  // Inside network namespace `ns` (through `ip netns exec`), listening on
  // `listening_port` of every address `addresses` gives and relaying on
  // `relay_ip`.
  Coturn(const std::string& ns, const std::vector<std::string>& addresses, const std::string& relay_ip,
         uint16_t listening_port, const std::string& extra = "");
  ~Coturn();
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  uint16_t port = 0;
  pid_t pid = -1;  // -1 when it could not be started
  // Whether its UDP port is bound and its TCP port listening.
  bool ready() const { return ready_; }
  // Everything the server logged so far (it may add a date to the file name).
  std::string log() const;
  // Waits until `holds` is true of the log, looking again whenever the
  // server writes to it; false at the limit.
  bool wait_for_log(const std::function<bool(const std::string&)>& holds,
                    std::chrono::milliseconds limit = kPeerReadyLimit) const;

 private:
  // Starts it on `port` and waits until it is ready; where `fresh_ports`,
  // one that could not bind it is started again on another.
  void start(const std::string& ns, const std::string& configuration, bool fresh_ports);

  ScratchDir dir_{"tovrek-coturn"};
  std::optional<ChildProcess> process_;
  bool ready_ = false;
};

// Whether some line of `text` holds every one of `parts`.
bool has_line(const std::string& text, const std::vector<std::string>& parts);

}  // namespace tovrek::testing
