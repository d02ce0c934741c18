#include "testing/peers/sipp.hpp"

#include "testing/peers/program.hpp"
#include "testing/sockets.hpp"

namespace tovrek::testing {

std::optional<std::string> Sipp::program() { return peer_program("sipp"); }

Sipp::Sipp(const std::string& scenario, uint16_t port, const std::vector<std::string>& extra) : port_(port) {
  auto sipp = program();
  if (!sipp) return;
  dir_.write("scenario.xml", scenario);
  // The run's own bound only ends a scenario that never finishes: it lies far past the
  // tests' waits, since a sanitizer build on a loaded machine can take a healthy
  // scenario through 20 s.
  std::vector<std::string> args = {*sipp,      dir_.path("scenario.xml"), "-i",           "127.0.0.1", "-p",
                                   std::to_string(port), "-m",            "1",            "-timeout",  "120s",
                                   "-timeout_error",     "-nostdin",      "-trace_err"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.begin() + 1, "-sf");
  process_.emplace(std::move(args), ProcessOptions{.dir = dir_.dir().string(), .discard_output = true});
}

bool Sipp::wait_ready(std::chrono::milliseconds limit) {
  if (!started()) return false;
  const pid_t pid = process_->pid();
  int status = 0;
  return process_->wait_until([&] { return process_->ended(&status) || port_bound(pid, Protocol::Udp, port_); },
                              Deadline::in(limit)) &&
         !process_->ended();
}

int Sipp::wait(int ms) {
  if (!started()) return -1;
  return process_->wait(Deadline::in(std::chrono::milliseconds(ms))).value_or(-1);
}

bool Sipp::ended(int& status) { return started() && process_->ended(&status); }

std::string Sipp::output() const {
  if (!process_) return {};
  return dir_.read_text("scenario_" + std::to_string(process_->pid()) + "_errors.log");
}

}  // namespace tovrek::testing
