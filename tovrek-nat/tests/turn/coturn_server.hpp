#pragma once
// coturn's turnserver as a test peer: a loopback server with long-term
// credentials (user alice, password secret, realm tovrek.test) in a temporary
// directory, and the loopback sockets the tests talk to it from. Only built
// when the tests found turnserver.
#ifdef TOVREK_TURNSERVER
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace tovrek::nat::test {

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

inline uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A loopback UDP socket on a port of the system's choosing.
inline int udp_socket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// A port free for both UDP and TCP on loopback.
inline uint16_t free_port() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    Fd udp(udp_socket());
    uint16_t port = local_port(udp.fd);
    Fd tcp(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback(port);
    if (::bind(tcp.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return port;
  }
  return 0;
}

// turnserver with a temporary configuration, stopped and cleaned up on scope exit.
struct Coturn {
  std::filesystem::path dir;
  uint16_t port = 0;
  pid_t pid = -1;

  explicit Coturn(const std::string& extra = "") {
    char templ[] = "/tmp/tovrek-coturn-XXXXXX";
    dir = ::mkdtemp(templ);
    port = free_port();
    std::ofstream conf(dir / "turnserver.conf");
    conf << "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=" << port << "\n"
         << "lt-cred-mech\nuser=alice:secret\nrealm=tovrek.test\n"
         << "no-tls\nno-dtls\nno-cli\nallow-loopback-peers\n"
         << "userdb=" << (dir / "turndb").string() << "\npidfile=" << (dir / "pid").string() << "\n"
         << "log-file=" << (dir / "log").string() << "\nno-stdout-log\n"
         << extra;
    conf.close();
    std::string c = (dir / "turnserver.conf").string();
    std::vector<std::string> args{TOVREK_TURNSERVER, "-c", c};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid, TOVREK_TURNSERVER, &quiet, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&quiet);
  }
  ~Coturn() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace tovrek::nat::test
#endif
