// Against real peers: coturn's turnserver, run as a plain STUN server on
// loopback, answers a Binding transaction; tshark dissects what we write.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovrek-nat/ice/check_messages.hpp"
#include "tovrek-nat/stun/transaction.hpp"
#include "tovrek-nat/stun/writer.hpp"
#include "tovrek-nat/tests/helpers.hpp"

extern char** environ;

namespace tovrek::nat {
namespace {

using test::tid;

// A loopback UDP socket, closed on scope exit.
struct UdpSocket {
  int fd = -1;
  UdpSocket() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~UdpSocket() {
    if (fd >= 0) ::close(fd);
  }
  uint16_t port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
};

// The turnserver child, killed and reaped on scope exit.
struct Server {
  pid_t pid = -1;
  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
};

#ifdef TOVREK_TURNSERVER
TEST(Coturn, BindingTransactionYieldsTheMappedAddress) {
  uint16_t server_port;
  {
    UdpSocket probe;  // a free port for the server
    server_port = probe.port();
  }
  std::string port = std::to_string(server_port);
  std::vector<std::string> args{TOVREK_TURNSERVER, "-n", "--stun-only", "-L", "127.0.0.1", "-p", port,
                                "--no-tls", "--no-dtls", "--no-cli", "-z", "--log-file", "/dev/null",
                                "--no-stdout-log", "--pidfile", "/dev/null"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Server server;
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  int spawned = ::posix_spawn(&server.pid, TOVREK_TURNSERVER, &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  ASSERT_EQ(spawned, 0);

  UdpSocket client;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(server_port);

  // A short RTO and many sends: the server needs a moment to start listening.
  StunTransaction t(Duration::from_millis(100), 40, 4, true);
  auto started = std::chrono::steady_clock::now();
  auto now = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return Instant::from_millis(static_cast<uint64_t>(ms.count()));
  };
  auto send = [&] {
    ::sendto(client.fd, t.request.data(), t.request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  ASSERT_EQ(t.start(tid(0x3c), now()).kind, TransactionStep::Kind::Retransmit);
  send();
  std::optional<SocketAddress> mapped;
  while (!mapped && t.state == StunTransaction::State::Running) {
    pollfd p{client.fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      uint8_t buf[1500];
      ssize_t n = ::recv(client.fd, buf, sizeof buf, 0);
      if (n > 0) {
        TransactionOutcome o = t.receive(ByteSpan(buf, static_cast<size_t>(n)));
        ASSERT_NE(o.kind, TransactionOutcome::Kind::Failed);
        if (o.kind == TransactionOutcome::Kind::Mapped) mapped = o.mapped;
      }
    }
    TransactionStep s = t.handle_timeout(now());
    if (s.kind == TransactionStep::Kind::Retransmit) send();
  }
  ASSERT_TRUE(mapped) << "no answer from turnserver";
  EXPECT_EQ(to_string(*mapped), "127.0.0.1:" + std::to_string(client.port()));
  EXPECT_EQ(t.mapped_address, mapped);
}
#else
TEST(Coturn, BindingTransactionYieldsTheMappedAddress) { GTEST_SKIP() << "turnserver not found"; }
#endif

// A pcap file (raw IPv4 link type) of UDP datagrams to port 3478.
void write_pcap(const std::string& path, const std::vector<Bytes>& datagrams) {
  Bytes out;
  ByteWriter w(out);
  auto le32 = [&](uint32_t v) { w.u8(v & 0xFF).u8(v >> 8 & 0xFF).u8(v >> 16 & 0xFF).u8(v >> 24); };
  auto le16 = [&](uint16_t v) { w.u8(v & 0xFF).u8(v >> 8); };
  le32(0xa1b2c3d4);
  le16(2);
  le16(4);
  le32(0);
  le32(0);
  le32(65535);
  le32(101);  // LINKTYPE_RAW
  uint32_t sec = 1;
  for (const Bytes& d : datagrams) {
    uint32_t len = static_cast<uint32_t>(28 + d.size());
    le32(sec++);
    le32(0);
    le32(len);
    le32(len);
    Bytes ip;
    ByteWriter iw(ip);
    iw.u8(0x45).u8(0).u16(static_cast<uint16_t>(len)).u16(0).u16(0).u8(64).u8(17).u16(0);
    iw.u32(0xC0000201).u32(0xC0000202);
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += load_be16(ip.data() + i);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    store_be16(ip.data() + 10, static_cast<uint16_t>(~sum));
    iw.u16(40000).u16(3478).u16(static_cast<uint16_t>(8 + d.size())).u16(0);
    iw.bytes(d);
    w.bytes(ip);
  }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                                static_cast<std::streamsize>(out.size()));
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

#ifdef TOVREK_TSHARK
TEST(Tshark, DissectsOurMessagesWithoutWarnings) {
  std::vector<Bytes> messages;
  StunTransaction probe;
  messages.push_back(probe.build_request(tid(1)));
  IceCredentials remote = *IceCredentials::parse_local("ReMo", "remotepasswordremotepass");
  messages.push_back(*build_check_request(tid(2), remote, "LoCa", 0x6e0001ff, true, true, 0x1122334455667788));
  messages.push_back(*build_check_request(tid(3), remote, "LoCa", 1, false, false, 7));
  messages.push_back(*build_keepalive_indication(tid(4)));

  auto request = StunMessage::parse_whole(messages[1]);
  ASSERT_TRUE(request);
  messages.push_back(*build_binding_success(*request, *SocketAddress::parse("192.0.2.1:32853"), remote.pwd.span(), false));
  messages.push_back(
      *build_binding_success(*request, *SocketAddress::parse("[2001:db8::7]:4000"), remote.pwd.span(), true));
  messages.push_back(*build_binding_error(*request, 487, "role conflict", remote.pwd.span(), false));
  messages.push_back(*build_auth_error(*request));
  StunWriter unknown(StunClass::ErrorResponse, kMethodBinding, tid(5));
  std::array<uint16_t, 3> types{0x7001, 0x7002, 0x7003};
  ASSERT_TRUE(unknown.add_error_code(420, "unknown attribute"));
  ASSERT_TRUE(unknown.add_unknown_attributes(types));
  ASSERT_TRUE(unknown.finish_fingerprint());
  messages.push_back(unknown.take());

  std::string path = ::testing::TempDir() + "tovrek_nat_stun.pcap";
  write_pcap(path, messages);
  std::string text = run(std::string(TOVREK_TSHARK) + " -n -V -r " + path + " 2>&1");
  std::remove(path.c_str());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find("Malformed"), std::string::npos) << text;
  EXPECT_EQ(text.find("Expert Info (Warn"), std::string::npos) << text;
  EXPECT_EQ(text.find("Expert Info (Error"), std::string::npos) << text;
  EXPECT_NE(text.find("Binding Request"), std::string::npos) << text;
  EXPECT_NE(text.find("Binding Success Response"), std::string::npos) << text;
  EXPECT_NE(text.find("Binding Error Response"), std::string::npos) << text;
  EXPECT_NE(text.find("Binding Indication"), std::string::npos) << text;
  EXPECT_NE(text.find("XOR-MAPPED-ADDRESS: 192.0.2.1:32853"), std::string::npos) << text;
  EXPECT_NE(text.find("MESSAGE-INTEGRITY-SHA256"), std::string::npos) << text;
  EXPECT_NE(text.find("USE-CANDIDATE"), std::string::npos) << text;
  EXPECT_NE(text.find("ICE-CONTROLLING"), std::string::npos) << text;
  EXPECT_NE(text.find("UNKNOWN-ATTRIBUTES"), std::string::npos) << text;
}
#else
TEST(Tshark, DissectsOurMessagesWithoutWarnings) { GTEST_SKIP() << "tshark not found"; }
#endif

}  // namespace
}  // namespace tovrek::nat
