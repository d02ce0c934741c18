#pragma once
// Drives aioice_peer.py (an independent ICE agent) inside a network
// namespace through its line protocol on stdin and stdout.
#include <chrono>
#include <optional>
#include <string>

#include "testing/process.hpp"

namespace tovrek::nat::test {

class AioicePeer {
 public:
  // Whether aioice can be run here; the reason when not.
  static std::optional<std::string> unavailable() {
#if defined(TOVREK_AIOICE_PYTHON) && defined(TOVREK_AIOICE_SCRIPT)
    return std::nullopt;
#else
    return std::string("python3 with aioice (Debian python3-aioice) is not installed");
#endif
  }

  AioicePeer(const std::string& ns, bool controlling)
      : process_(
#if defined(TOVREK_AIOICE_PYTHON) && defined(TOVREK_AIOICE_SCRIPT)
            {"ip", "netns", "exec", ns, TOVREK_AIOICE_PYTHON, TOVREK_AIOICE_SCRIPT,
             controlling ? "controlling" : "controlled"},
#else
            {},
#endif
            {.dir = {}, .stdin_pipe = true}) {
    (void)ns;
    (void)controlling;
  }
  AioicePeer(const AioicePeer&) = delete;
  AioicePeer& operator=(const AioicePeer&) = delete;
  ~AioicePeer() {
    if (!process_.started()) return;
    // A moment to close cleanly; the process is killed past it.
    say("quit");
    process_.close_stdin();
    process_.wait(tovrek::testing::Deadline::in(std::chrono::seconds(1)));
  }

  bool running() const { return process_.started(); }

  void say(const std::string& line) { process_.say(line + "\n"); }

  // The next line, waiting up to `wait_ms`; none on time-out or end of output.
  std::optional<std::string> line(int wait_ms) {
    return process_.next_line(tovrek::testing::Deadline::in(std::chrono::milliseconds(wait_ms)));
  }

  // A line available now without waiting, if any.
  std::optional<std::string> line_now() { return line(0); }

 private:
  tovrek::testing::ChildProcess process_;
};

}  // namespace tovrek::nat::test
