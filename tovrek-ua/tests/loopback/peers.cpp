/*
 * Spawns SIPp or kamailio as a child process and ties its output pipe, process group and scratch
 * directory to the lifetime of a C++ object. The two peer constructors pick a port, write the
 * program's input file into their Scratch and only then create the Child that reads it. Waiting
 * goes through Child::wait_until, which drains the pipe while it tests a condition, so a talkative
 * program does not block on a full pipe. In both peers the directory is declared before the child,
 * so the program has ended by the time its directory is removed.
 */
#include "peers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tovrek::ua::testing {

Child::Child(std::vector<std::string> argv, const std::string& dir) {
  int pipe_fds[2];
  // Both ends close on exec; the child keeps only the copies that dup2 makes as its descriptors 1
  // and 2. When the pipe fails, pid_ stays -1 and started() is false.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  std::vector<char*> args;
  // The pointers lead into the strings of argv, which is taken by value and so outlives the spawn.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 2);
  // Relative names in the arguments, such as uac.xml or relay.cfg, resolve in this directory.
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  // A group of its own, so the workers a relay forks end with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  if (posix_spawn(&pid_, args[0], &fa, &attr, args.data(), environ) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // With our copy of the write end closed, a read reports end of file once the last process
  // holding the pipe is gone.
  close(pipe_fds[1]);
  out_ = pipe_fds[0];
}

Child::~Child() {
  if (pid_ > 0 && !ended_) {
    kill(pid_, SIGTERM);
    // A relay that does not stop on request is killed at once.
    int status = 0;
    // The pipe is drained while waiting, so a child blocked on writing its last output can still
    // exit. A silent child gets 100 turns of 10 ms, about a second.
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 10) > 0 && (p.revents & POLLIN)) {
        char buf[4096];
        if (read(out_, buf, sizeof buf) <= 0) break;
      }
    }
    // If the loop has already reaped the child, this waitpid fails with -1 instead of returning 0,
    // and no SIGKILL is sent to it.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (pid_ > 0) kill(-pid_, SIGKILL);  // workers left behind by the child it started
  if (out_ >= 0) close(out_);
}

bool Child::ended(int& status) {
  if (!ended_ && pid_ > 0) {
    int raw = 0;
    // A child can be reaped only once, so the result is kept in status_ and later calls answer
    // from there.
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
      ended_ = true;
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
  }
  status = status_;
  return ended_;
}

bool Child::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (!ready()) {
    // The condition is tested before this, so one that already holds wins over a child that has
    // ended.
    if (ended(status)) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    // Sleeps for the shorter of the time left and 20 ms: with 5 ms left it waits 5. The cap lets a
    // condition the child does not announce in its output, such as a bound port, be noticed.
    if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 20))) > 0 && (p.revents & POLLIN)) {
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n > 0) output_.append(buf, static_cast<size_t>(n));
    }
  }
  return true;
}

Scratch::Scratch(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp replaces the six X in place, so pattern holds the real path afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("no scratch directory");
  path_ = pattern;
}

Scratch::~Scratch() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void Scratch::write(const std::string& name, const std::string& text) const {
  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // child is started on it.
  std::ofstream(path_ + "/" + name) << text;
}

bool udp_port_bound(uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the column names
  char wanted[16];
  // The table gives ports as four upper-case hex digits after a colon: 5060 is looked for as
  // ":13C4", the last five characters of the local address field.
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
  }
  return false;
}

uint16_t free_udp_port() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose one; getsockname then reads it back. The socket is closed
  // before returning so that the caller's program can bind the port itself.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

SippClient::SippClient(const std::string& scenario, const SocketAddress& target, bool tcp) {
#ifdef TOVREK_SIPP
  dir_.write("uac.xml", scenario);
  port_ = free_udp_port();
  child_.emplace(std::vector<std::string>{TOVREK_SIPP, "-sf", "uac.xml", "-i", "127.0.0.1", "-p",
                                          std::to_string(port_), "-m", "1", "-t", tcp ? "t1" : "u1", "-timeout",
                                          "20s", "-timeout_error", "-nostdin", "-trace_err", to_string(target)},
                 dir_.path());
#else
  (void)scenario;
  (void)target;
  (void)tcp;
#endif
}

KamailioRelay::KamailioRelay() {
#ifdef TOVREK_KAMAILIO
  port_ = free_udp_port();
  dir_.write("relay.cfg", "#!KAMAILIO\n"
                          "debug=2\n"
                          "log_stderror=yes\n"
                          "children=1\n"
                          "auto_aliases=no\n"
                          "disable_tcp=yes\n"
                          "listen=udp:127.0.0.1:" + std::to_string(port_) + "\n"
                          "request_route {\n"
                          "  forward();\n"
                          "}\n");
  // -DD keeps kamailio in the foreground, so the pid that was spawned is the one to wait for and
  // signal.
  child_.emplace(std::vector<std::string>{TOVREK_KAMAILIO, "-f", "relay.cfg", "-DD", "-E", "-w", dir_.path(), "-Y",
                                          dir_.path(), "-P", dir_.path() + "/kamailio.pid", "-m", "32", "-M", "4"},
                 dir_.path());
#endif
}

bool KamailioRelay::wait_ready(std::chrono::milliseconds limit) {
  // started() comes first because child_ is empty when no program was configured.
  return started() && child_->wait_until([&] { return udp_port_bound(port_); }, limit);
}

}  // namespace tovrek::ua::testing
