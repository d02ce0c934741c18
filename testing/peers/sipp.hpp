#pragma once
// SIPp (Debian sip-tester) as the far end: runs one scenario file on
// 127.0.0.1 and is killed if still running at the end. Without SIPp
// nothing is started and started() is false.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/peers/peer_start.hpp"
#include "testing/process.hpp"
#include "testing/scratch.hpp"

namespace tovrek::testing {

class Sipp {
 public:
  static std::optional<std::string> program();
  static bool available() { return program().has_value(); }

  // Runs `scenario` with SIPp bound to 127.0.0.1:port. `extra` goes after
  // the usual arguments: as a UAC, the far end's address and "-t t1" for
  // TCP, say. Returns once SIPp has bound its port (it answers from then
  // on; a caller over TCP, which only connects out, once it runs); one that
  // could not bind it, or was not ready in time, is started again on
  // another.
  Sipp(const std::string& scenario, uint16_t port, const std::vector<std::string>& extra = {});

  bool started() const { return process_ && process_->started(); }
  // The port SIPp is bound to: where its requests come from. It can differ
  // from the one it was given.
  uint16_t port() const { return port_; }
  // The RTP echo's audio port ("-mp"), where the scenario's [media_port]
  // points: it can differ from the one given, like port(). 0 without "-mp".
  uint16_t media_port() const;
  // Whether SIPp became ready and still runs.
  bool wait_ready();
  // The exit status once SIPp ended by itself within `ms`; -1 otherwise.
  int wait(int ms);
  // Whether SIPp has ended, without waiting; its exit status (-1 when it
  // did not exit normally) goes to `status`.
  bool ended(int& status);
  // What SIPp printed, for a failure message.
  std::string output() const;

 private:
  // Starts SIPp on port_ and waits until it is bound, or ends, or `limit`
  // passes.
  PeerReadiness launch(std::chrono::milliseconds limit);
  // Whether another program holds a port the RTP echo binds: the audio
  // port given with "-mp" and the video port two above it.
  bool media_port_taken() const;
  // The next start's ports: a fresh SIP port, and a fresh media port when
  // the echo runs.
  uint16_t pick_ports();

  uint16_t port_;
  bool ready_ = false;
  std::vector<std::string> extra_;
  ScratchDir dir_{"tovrek-sipp"};
  std::optional<ChildProcess> process_;
};

}  // namespace tovrek::testing
