#pragma once
// kamailio as a test peer: in the foreground on 127.0.0.1 over UDP at a
// free port, from a configuration generated in a scratch directory, and
// killed with its workers at the end. Without kamailio nothing is started
// and started() is false.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "testing/peers/peer_start.hpp"
#include "testing/process.hpp"
#include "testing/scratch.hpp"

namespace tovrek::testing {

class Kamailio {
 public:
  static std::optional<std::string> program();
  static bool available() { return program().has_value(); }

  // A stateless relay: every request is forwarded to its Request-URI with
  // kamailio's own Via on top.
  Kamailio();
  // The lines every configuration here begins with: logging to stderr,
  // one worker, UDP on 127.0.0.1 at `port`.
  static std::string config_head(uint16_t port);
  // The same with TCP left on, one worker for its connections, for the
  // configurations that add stream listeners of their own.
  static std::string stream_config_head(uint16_t port);
  // Runs the configuration `config` writes for the port it is given.
  explicit Kamailio(const std::function<std::string(uint16_t port)>& config);
  Kamailio(const Kamailio&) = delete;
  Kamailio& operator=(const Kamailio&) = delete;

  bool started() const { return process_ && process_->started(); }
  // Waits until its UDP port is bound; false when it ended first or the
  // limit passed. One that could not bind its port, or was not ready in
  // time, is started again on another, so port() is known once this
  // returns.
  bool wait_ready(std::chrono::milliseconds limit = kPeerReadyLimit);
  uint16_t port() const { return port_; }
  // What kamailio logged so far, for a failure message.
  std::string output();

 private:
  // Writes the configuration for port_ and starts it.
  void launch();

  std::function<std::string(uint16_t port)> config_;
  uint16_t port_ = 0;
  ScratchDir dir_{"tovrek-kamailio"};
  std::optional<ChildProcess> process_;
};

}  // namespace tovrek::testing
