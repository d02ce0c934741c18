#pragma once
// Drives aioice_peer.py (an independent ICE agent) inside a network
// namespace through its line protocol on stdin and stdout.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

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

  AioicePeer(const std::string& ns, bool controlling) {
#if defined(TOVREK_AIOICE_PYTHON) && defined(TOVREK_AIOICE_SCRIPT)
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"ip", "netns", "exec", ns, TOVREK_AIOICE_PYTHON, TOVREK_AIOICE_SCRIPT,
                                  controlling ? "controlling" : "controlled"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "ip", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
#else
    (void)ns;
    (void)controlling;
#endif
  }
  AioicePeer(const AioicePeer&) = delete;
  AioicePeer& operator=(const AioicePeer&) = delete;
  ~AioicePeer() {
    if (to_ >= 0) {
      say("quit");
      ::close(to_);
    }
    if (pid_ > 0) {
      // Give it a moment to close cleanly, then stop it.
      for (int i = 0; i < 20; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        ::usleep(50 * 1000);
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
      }
    }
    if (from_ >= 0) ::close(from_);
  }

  bool running() const { return pid_ > 0; }

  void say(const std::string& line) {
    std::string l = line + "\n";
    if (to_ >= 0) (void)!::write(to_, l.data(), l.size());
  }

  // The next line, waiting up to `wait_ms`; none on time-out or end of output.
  std::optional<std::string> line(int wait_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (from_ < 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // A line available now without waiting, if any.
  std::optional<std::string> line_now() { return line(0); }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

}  // namespace tovrek::nat::test
