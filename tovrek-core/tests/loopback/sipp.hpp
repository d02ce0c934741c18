#pragma once
// SIPp (Debian sip-tester) as the far end: runs one scenario file as a UAS on
// 127.0.0.1 and is killed if still running at the end. Without SIPp
// (TOVREK_SIPP undefined) nothing is started and started() is false.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "host.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/message/raw_message.hpp"

extern char** environ;

namespace tovrek::core::testing {

class Sipp {
 public:
  // `extra` goes after the usual arguments: as a UAC, the far end's address
  // and "-t t1" for TCP, say.
  Sipp(const std::string& scenario, uint16_t port, const std::vector<std::string>& extra = {}) {
#ifdef TOVREK_SIPP
    char dir[] = "/tmp/tovrek-sipp-XXXXXX";
    dir_ = mkdtemp(dir);
    file_ = dir_ + "/uas.xml";
    std::ofstream(file_) << scenario;
    std::string p = std::to_string(port);
    std::vector<std::string> args = {TOVREK_SIPP, "-sf", file_, "-i", "127.0.0.1", "-p", p, "-m", "1",
                                     "-timeout", "20s", "-timeout_error", "-nostdin", "-trace_err"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
#else
    (void)scenario;
    (void)port;
    (void)extra;
#endif
  }
  ~Sipp() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  // The exit status once SIPp ended by itself within `ms`; -1 otherwise.
  int wait(int ms) {
    for (int i = 0; i < ms / 10; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10'000);
    }
    return -1;
  }
  bool started() const { return pid_ > 0; }
  // Whether SIPp has ended, without waiting; its exit status (-1 when it
  // did not exit normally) goes to `status`.
  bool ended(int& status) {
    int raw = 0;
    if (exited_ || waitpid(pid_, &raw, WNOHANG) != pid_) return exited_;
    exited_ = true;
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return true;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string dir_;
  std::string file_;
};

// An INVITE from the loopback host to SIPp at 127.0.0.1:sipp_port.
inline RawMessage invite_to(uint16_t sipp_port, const SocketAddress& local, std::string_view branch) {
  std::string l = to_string(local);
  std::string m = "INVITE sip:service@127.0.0.1:" + std::to_string(sipp_port) + " SIP/2.0\r\n" +
                  "Via: SIP/2.0/UDP " + l + ";branch=" + std::string(branch) + ";rport\r\n" +
                  "Max-Forwards: 70\r\nFrom: <sip:alice@" + l + ">;tag=a1\r\nTo: <sip:service@127.0.0.1>\r\n" +
                  "Call-ID: loop-" + std::string(branch) + "\r\nCSeq: 1 INVITE\r\nContact: <sip:alice@" + l +
                  ">\r\nContent-Length: 0\r\n\r\n";
  return *RawMessage::from_bytes(Bytes(m.begin(), m.end()));
}

// The first event of that kind the host saw.
template <class T>
const T* first_event(const LoopbackHost& host) {
  for (const auto& e : host.events())
    if (const T* t = e.get<T>()) return t;
  return nullptr;
}

// The final response the host saw to that request.
inline const endpoint_event::Response* final_response_to(const LoopbackHost& host, NonInviteClientHandle request) {
  for (const auto& e : host.events())
    if (const auto* r = e.get<endpoint_event::Response>(); r && r->transaction == request && r->status.code() >= 200)
      return r;
  return nullptr;
}

// An endpoint with a fixed seed and the given T1.
inline Endpoint endpoint(Duration t1 = Duration::from_millis(500)) {
  std::array<uint8_t, 32> e{};
  e[0] = 42;
  EndpointConfig c;
  c.timers.t1 = t1;
  return std::move(*Endpoint::create(c, ByteSpan(e.data(), e.size())));
}

}  // namespace tovrek::core::testing
