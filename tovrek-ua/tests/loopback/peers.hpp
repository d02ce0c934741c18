#pragma once
// The far ends of the loopback tests, run as child processes on 127.0.0.1
// and killed if still running at the end: SIPp (Debian sip-tester) as a UAC
// and kamailio as a stateless relay in front of the agent, each with a
// generated file in a scratch directory. Without the program (TOVREK_SIPP,
// TOVREK_KAMAILIO undefined) nothing is started and started() is false.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tovrek-base/net.hpp"

namespace tovrek::ua::testing {

// A program started from an argument vector (no shell), its output piped
// to us so a wait can wake when it writes.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::string& dir);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // Whether it has ended, without waiting; its exit code (-1 after a
  // signal) goes to `status`.
  bool ended(int& status);
  // Waits until `ready` holds, waking whenever the child writes and at most
  // every 20 ms; false when it ended first or `limit` passed.
  bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit);
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool ended_ = false;
  int status_ = -1;
  std::string output_;
};

// A directory under /tmp removed with what it holds.
class Scratch {
 public:
  explicit Scratch(const std::string& prefix);
  ~Scratch();
  const std::string& path() const { return path_; }
  void write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// Whether a UDP socket is bound to 127.0.0.1:port (from the kernel's table).
bool udp_port_bound(uint16_t port);
uint16_t free_udp_port();

// SIPp running one scenario once as a UAC towards `target`.
class SippClient {
 public:
  SippClient(const std::string& scenario, const SocketAddress& target, bool tcp);
  bool started() const { return child_ && child_->started(); }
  bool ended(int& status) { return child_ && child_->ended(status); }
  uint16_t port() const { return port_; }

 private:
  Scratch dir_{"tovrek-ua-sipp"};
  uint16_t port_ = 0;
  std::optional<Child> child_;
};

// kamailio in the foreground on 127.0.0.1:port() over UDP, forwarding every
// request statelessly to its Request-URI (adding its own Via on top).
class KamailioRelay {
 public:
  KamailioRelay();
  bool started() const { return child_ && child_->started(); }
  // Waits until its UDP port is bound; false when it ended first or the
  // limit passed.
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(10));
  uint16_t port() const { return port_; }
  const std::string& output() const { return child_->output(); }

 private:
  Scratch dir_{"tovrek-ua-kamailio"};
  uint16_t port_ = 0;
  std::optional<Child> child_;
};

}  // namespace tovrek::ua::testing
