/*
 * Runs kamailio with a configuration produced by a function of the port. The constructor stores
 * that function, picks a port and launches; wait_ready() then waits for the UDP socket and, when
 * an attempt fails, calls the function again for another port. Tests should therefore read port()
 * only after wait_ready().
 */
#include "testing/peers/kamailio.hpp"

#include "testing/peers/program.hpp"
#include "testing/sockets.hpp"

namespace tovrek::testing {

std::optional<std::string> Kamailio::program() { return peer_program("kamailio"); }

// Ends with a newline, so callers append their modules and routes directly. It has to come first
// in the file because of its opening #!KAMAILIO line.
std::string Kamailio::config_head(uint16_t port) {
  return "#!KAMAILIO\n"
         "debug=2\n"
         "log_stderror=yes\n"
         "children=1\n"
         "auto_aliases=no\n"
         "disable_tcp=yes\n"
         "listen=udp:127.0.0.1:" + std::to_string(port) + "\n";
}

std::string Kamailio::stream_config_head(uint16_t port) {
  return "#!KAMAILIO\n"
         "debug=2\n"
         "log_stderror=yes\n"
         "children=1\n"
         "tcp_children=1\n"
         "auto_aliases=no\n"
         "listen=udp:127.0.0.1:" + std::to_string(port) + "\n";
}

Kamailio::Kamailio()
    : Kamailio([](uint16_t port) {
        // forward() belongs to kamailio's core, so this configuration loads no modules.
        return config_head(port) +
               "request_route {\n"
               "  forward();\n"
               "}\n";
      }) {}

// The function may be called more than once, so it must take the port from its argument and not
// keep one from an earlier call. Without the program it is not called at all.
Kamailio::Kamailio(const std::function<std::string(uint16_t port)>& config)
    : config_(config), port_(free_udp_port()) {
  if (program()) launch();
}

void Kamailio::launch() {
  dir_.write("kamailio.cfg", config_(port_));
  // -DD keeps it in the foreground (its workers are still forked, into its
  // process group); its runtime files stay in the scratch directory.
  const std::string dir = dir_.dir().string();
  process_.reset();
  process_.emplace(std::vector<std::string>{*program(), "-f", dir_.path("kamailio.cfg"), "-DD", "-E", "-w", dir, "-Y",
                                            dir, "-P", dir_.path("kamailio.pid"), "-m", "32", "-M", "4"},
                   ProcessOptions{.dir = dir, .merge_stderr = true});
}

bool Kamailio::wait_ready(std::chrono::milliseconds limit) {
  if (!started()) return false;
  bool first = true;
  return start_until_ready("kamailio", port_, [] { return free_udp_port(); }, [&](uint16_t) {
    // The constructor made the first launch; only a retry needs another.
    if (!first) launch();
    first = false;
    // Read after any relaunch, since a new process has a new pid and the port must be bound by
    // that one.
    const pid_t pid = process_->pid();
    return await_ready(*process_, [&] { return port_bound(pid, Protocol::Udp, port_); }, Deadline::in(limit));
  });
}

std::string Kamailio::output() {
  if (!process_) return {};
  process_->pump(std::chrono::milliseconds(0));
  return process_->out();
}

}  // namespace tovrek::testing
