/*
 * Runs turnserver from a generated configuration and lets tests watch its log. Each constructor
 * chooses the port and the leading configuration lines, then calls start(), which adds the
 * settings common to all, launches the server and blocks until its sockets are bound or the
 * attempts are over. The log goes to files in the scratch directory rather than to a pipe, so
 * log() reads it from disk and wait_for_log() sleeps on file events.
 */
#include "testing/peers/coturn.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "testing/peers/program.hpp"
#include "testing/sockets.hpp"

namespace tovrek::testing {
namespace {

// Shared by the two TURN constructors. It ends with a newline because the caller's extra lines are
// appended directly.
const char* const kCredentials = "lt-cred-mech\nuser=alice:secret\nrealm=tovrek.test\n";

}  // namespace

std::optional<std::string> Coturn::program() { return peer_program("turnserver"); }

Coturn::Coturn(const std::string& extra) {
  port = free_port(true);
  start("", std::string("listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nallow-loopback-peers\n") + kCredentials + extra,
        true);
}

Coturn::Coturn(StunOnly) {
  port = free_port(true);
  start("", "listening-ip=127.0.0.1\nstun-only\nno-auth\n", true);
}

Coturn::Coturn(const std::string& ns, const std::vector<std::string>& addresses, const std::string& relay_ip,
               uint16_t listening_port, const std::string& extra) {
  // The caller fixes this port, so start() is told not to look for fresh ones.
  port = listening_port;
  std::string where;
  for (const std::string& a : addresses) where += "listening-ip=" + a + "\n";
  start(ns, where + "relay-ip=" + relay_ip + "\n" + kCredentials + extra, false);
}

void Coturn::start(const std::string& ns, const std::string& configuration, bool fresh_ports) {
  auto turnserver = program();
  // ready_ stays false and pid stays -1, though port may already hold a number.
  if (!turnserver) return;
  // With a fixed port each retry gets the same number again.
  auto pick = [&] { return fresh_ports ? free_port(true) : port; };
  ready_ = start_until_ready("turnserver", port, pick, [&](uint16_t) {
    // The configuration is built anew for each attempt because it contains the port, which may
    // have changed since the last one.
    std::ostringstream conf;
    conf << configuration << "listening-port=" << port << "\n"
         << "no-tls\nno-dtls\nno-cli\n"
         << "userdb=" << dir_.path("turndb") << "\npidfile=" << dir_.path("pid") << "\n"
         << "log-file=" << dir_.path("log") << "\nno-stdout-log\n";
    dir_.write("turnserver.conf", conf.str());
    std::vector<std::string> args;
    // `ip netns exec` enters the namespace and then becomes turnserver, so
    // the pid is the server's either way.
    if (!ns.empty()) args = {"ip", "netns", "exec", ns};
    args.insert(args.end(), {*turnserver, "-c", dir_.path("turnserver.conf")});
    process_.reset();
    process_.emplace(std::move(args), ProcessOptions{.dir = dir_.dir().string(), .discard_output = true});
    // Set on each attempt, so after a restart it names the latest process. The readiness check
    // below needs it to look at that process's sockets.
    pid = process_->started() ? process_->pid() : -1;
    // Ready once both its sockets are there, as its own namespace sees them.
    return await_ready(
        *process_, [&] { return port_bound(pid, Protocol::Udp, port) && port_bound(pid, Protocol::Tcp, port); },
        Deadline::in(kPeerReadyLimit));
  }, true);
}

Coturn::~Coturn() {
  if (process_) process_->stop(Deadline::in(std::chrono::seconds(5)));
}

std::string Coturn::log() const {
  std::string all;
  std::error_code ec;
  // With an error code, a directory that cannot be opened yields no entries instead of an
  // exception, and the log is empty.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.dir(), ec)) {
    // Matches by prefix: "log" and "log_1" are taken, "turnserver.conf" is not. Several matches
    // are joined in directory order, which is unspecified.
    if (entry.path().filename().string().rfind("log", 0) != 0) continue;
    all += dir_.read_text(entry.path().filename().string());
  }
  return all;
}

bool Coturn::wait_for_log(const std::function<bool(const std::string&)>& holds,
                          std::chrono::milliseconds limit) const {
  const Deadline deadline = Deadline::in(limit);
  // Woken by every write to a file in the scratch directory.
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Set before the first look at the log. A write that falls between reading the log and polling
  // is then queued, and poll() returns at once.
  if (watch >= 0) ::inotify_add_watch(watch, dir_.dir().c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
  bool held = false;
  for (;;) {
    // The log is tested before the deadline, so it is looked at once even with a limit of zero,
    // and once more after the last wait.
    if ((held = holds(log())) || deadline.passed()) break;
    pollfd p{watch, POLLIN, 0};
    // Without inotify nothing tells of a write: look again every 10 ms.
    if (::poll(&p, watch >= 0 ? 1 : 0, deadline.poll_ms(std::chrono::milliseconds(watch >= 0 ? 1000 : 10))) > 0) {
      char events[4096];
      // Drains the queue; the non-blocking read fails once it is empty. Events left behind would
      // make the next poll() return at once.
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
  }
  if (watch >= 0) ::close(watch);
  return held;
}

bool has_line(const std::string& text, const std::vector<std::string>& parts) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    bool all = true;
    // The parts may appear in any order, but on one line: "a b" followed by "c" on the next line
    // does not hold {"a", "c"}. With no parts the first line matches, while an empty text has no
    // line to match.
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

}  // namespace tovrek::testing
