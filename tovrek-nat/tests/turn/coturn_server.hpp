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
#include <iterator>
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

  // On loopback, on a free port.
  explicit Coturn(const std::string& extra = "") {
    port = free_port();
    start("", "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nallow-loopback-peers\n" + extra);
  }
  // Inside network namespace `ns` (through `ip netns exec`), listening on
  // `port` of every address `addresses` gives and relaying on `relay_ip`.
  Coturn(const std::string& ns, const std::vector<std::string>& addresses, const std::string& relay_ip,
         uint16_t listening_port, const std::string& extra = "") {
    port = listening_port;
    std::string where;
    for (const std::string& a : addresses) where += "listening-ip=" + a + "\n";
    start(ns, where + "relay-ip=" + relay_ip + "\n" + extra);
  }
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

 private:
  void start(const std::string& ns, const std::string& where) {
    char templ[] = "/tmp/tovrek-coturn-XXXXXX";
    dir = ::mkdtemp(templ);
    std::ofstream conf(dir / "turnserver.conf");
    conf << where << "listening-port=" << port << "\n"
         << "lt-cred-mech\nuser=alice:secret\nrealm=tovrek.test\n"
         << "no-tls\nno-dtls\nno-cli\n"
         << "userdb=" << (dir / "turndb").string() << "\npidfile=" << (dir / "pid").string() << "\n"
         << "log-file=" << (dir / "log").string() << "\nno-stdout-log\n";
    conf.close();
    std::string c = (dir / "turnserver.conf").string();
    std::vector<std::string> args;
    if (!ns.empty()) args = {"ip", "netns", "exec", ns};
    args.insert(args.end(), {TOVREK_TURNSERVER, "-c", c});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    // `ip netns exec` enters the namespace and then becomes turnserver, so
    // the pid is the server's either way.
    if (::posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&quiet);
  }

 public:
  // Everything the server logged so far (it may add a date to the file name).
  std::string log() const {
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.path().filename().string().rfind("log", 0) != 0) continue;
      std::ifstream in(entry.path());
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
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
