// The address advertised for a bound socket: the bound one, the route's
// source for a wildcard bind (looked up without a packet on the wire, as
// tshark on lo shows), the loopback refusal, and the answer inside a network
// namespace with no route at all (unshare -n).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "testing/peers/program.hpp"
#include "testing/process.hpp"
#include "testing/sockets.hpp"
#include "tovrek/engine/advertised_address.hpp"

namespace tovrek::engine {
namespace {

using tovrek::testing::ChildProcess;
using tovrek::testing::Deadline;

SocketAddress advertised_sa(std::string_view text) {
  auto a = SocketAddress::parse(text);
  EXPECT_TRUE(a) << text;
  // A text that does not parse fails the test, but a default address is returned so that the
  // caller can carry on without reading an empty result.
  return a.value_or(SocketAddress{});
}

// "ok ADDRESS" or "error SENTENCE".
std::string answer_text(std::string_view bound, std::string_view peer) {
  // Either outcome becomes one line of text, which lets the table test and the probe's standard
  // output be compared in the same form.
  auto answer = advertised_address_for(advertised_sa(bound), advertised_sa(peer));
  return answer ? "ok " + to_string(*answer) : "error " + to_string(answer.error());
}

// Started as the probe (TOVREK_ADVERTISE_PROBE="BOUND PEER;BOUND PEER..."),
// this program writes one answer a line and ends before any test runs: the
// form in which the tests run it inside another network namespace.
[[maybe_unused]] const bool kRunAsProbe = [] {
  // Runs while the program's globals are initialised, thus before main and before gtest sees its
  // arguments. Without the variable it does nothing and the tests run as usual.
  const char* pairs = std::getenv("TOVREK_ADVERTISE_PROBE");
  if (!pairs) return false;
  std::stringstream all(pairs);
  std::string pair;
  while (std::getline(all, pair, ';')) {
    // Pairs are separated by semicolons and the two addresses of a pair by one space, so "A B;C D"
    // gives two answers, in that order.
    const size_t space = pair.find(' ');
    std::printf("%s\n", answer_text(pair.substr(0, space), pair.substr(space + 1)).c_str());
  }
  // std::_Exit does not flush stdio buffers, so without this the answers written to a pipe would
  // be lost.
  std::fflush(stdout);
  std::_Exit(0);
}();

TEST(AdvertisedAddress, AnswersForBoundAddressesAndPeers) {
  struct Case {
    const char* bound;
    const char* peer;
    std::string answer;
  } cases[] = {
      {"192.0.2.10:5060", "203.0.113.7:5060", "ok 192.0.2.10:5060"},
      {"0.0.0.0:5060", "127.0.0.1:5070", "ok 127.0.0.1:5060"},
      {"127.0.0.1:5060", "127.0.0.1:5070", "ok 127.0.0.1:5060"},
      {"127.0.0.1:5060", "203.0.113.7:5060",
       "error 127.0.0.1 is a loopback address 203.0.113.7 cannot reach this end at: bind to the address of the "
       "interface that routes to it"},
      {"127.9.9.9:5060", "10.1.2.3:5060",
       "error 127.9.9.9 is a loopback address 10.1.2.3 cannot reach this end at: bind to the address of the interface "
       "that routes to it"},
      {"[::ffff:127.0.0.1]:5060", "[2001:db8::7]:5060",
       "error ::ffff:127.0.0.1 is a loopback address 2001:db8::7 cannot reach this end at: bind to the address of the "
       "interface that routes to it"},
      {"[::ffff:127.0.0.1]:5060", "[::ffff:127.0.0.1]:5070", "ok [::ffff:127.0.0.1]:5060"},
      {"[::1]:5060", "[::ffff:127.0.0.1]:5070", "ok [::1]:5060"},
      {"[::]:5060", "[::1]:5070", "ok [::1]:5060"},
      {"[::]:5060", "[::ffff:127.0.0.1]:5070", "ok [::ffff:127.0.0.1]:5060"},
      {"[::ffff:0.0.0.0]:5060", "127.0.0.1:5070", "ok 127.0.0.1:5060"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer_text(c.bound, c.peer), c.answer) << c.bound << " towards " << c.peer;
}

TEST(AdvertisedAddress, AddressClasses) {
  for (const char* text : {"0.0.0.0", "::", "::ffff:0.0.0.0"})
    EXPECT_TRUE(is_unspecified_address(*IpAddress::parse(text))) << text;
  for (const char* text : {"127.0.0.1", "127.255.0.3", "::1", "::ffff:127.0.0.1", "::ffff:127.1.2.3"})
    EXPECT_TRUE(is_loopback_address(*IpAddress::parse(text))) << text;
  for (const char* text : {"128.0.0.1", "::2", "::ffff:128.0.0.1", "::127.0.0.1", "192.0.2.1"}) {
    EXPECT_FALSE(is_loopback_address(*IpAddress::parse(text))) << text;
    EXPECT_FALSE(is_unspecified_address(*IpAddress::parse(text))) << text;
  }
}

// tshark watching one UDP port on lo.
class PortCapture {
 public:
  // The filter matches the port as source or destination. The -l option makes tshark flush after
  // each packet; with its output going to a pipe, lines could otherwise sit in a buffer and the
  // waits below would time out.
  explicit PortCapture(const std::string& program, uint16_t port)
      : port_(port),
        tshark_({program, "-i", "lo", "-n", "-l", "-f", fmt::format("udp port {}", port), "-T", "fields", "-e",
                 "udp.srcport", "-e", "udp.dstport"},
                merged()) {}

  // Sends from `from` until tshark shows one of them: from then on it sees
  // everything on the port.
  bool live(tovrek::testing::UdpSocket& from, Deadline deadline) {
    // tshark needs a while to begin capturing, and datagrams sent before that are never shown.
    // Hence a new one goes out every 250 ms until one appears, and several lines from this sender
    // may follow.
    while (!deadline.passed()) {
      if (shows(from, Deadline::in(std::chrono::milliseconds(250)))) return true;
    }
    return false;
  }

  // Sends one datagram to the port and waits until tshark shows it.
  bool shows(tovrek::testing::UdpSocket& from, Deadline deadline) {
    const uint8_t text[] = {'s', 'e', 'e', 'n'};
    from.send_to(tovrek::testing::loopback(port_), ByteSpan(text, sizeof text));
    // The newline makes sure the line is complete, so that destination port 5060 is not matched
    // inside 50601.
    const std::string line = line_of(from) + "\n";
    // Searches all output so far, so a line from an earlier send by the same socket satisfies it
    // at once. To prove that a new datagram was seen, pass a socket that has not sent before.
    return tshark_.wait_until([&] { return tshark_.out().find(line) != std::string::npos; }, deadline);
  }

  std::string line_of(const tovrek::testing::UdpSocket& from) const {
    return fmt::format("{}\t{}", from.port(), port_);
  }

  // Every packet it showed, one "SOURCE<TAB>DESTINATION" each, once it stopped.
  std::vector<std::string> stop() {
    tshark_.stop(Deadline::in(std::chrono::seconds(10)));
    std::vector<std::string> lines;
    std::stringstream all(tshark_.out());
    std::string line;
    // The output also holds what tshark writes to stderr, so only lines made up of digits and tabs
    // are taken as packets.
    while (std::getline(all, line))
      if (!line.empty() && line.find_first_not_of("0123456789\t") == std::string::npos) lines.push_back(line);
    return lines;
  }

  bool started() const { return tshark_.started(); }
  const std::string& out() const { return tshark_.out(); }

 private:
  static tovrek::testing::ProcessOptions merged() {
    tovrek::testing::ProcessOptions options;
    // With stderr merged, out() also shows tshark's own messages, which the tests print when the
    // capture does not come alive.
    options.merge_stderr = true;
    return options;
  }

  uint16_t port_;
  ChildProcess tshark_;
};

// The absence of a packet cannot be waited for, so the lookups are placed between two marker
// datagrams. The first shows that the capture is running, the second that it has caught up;
// anything else on the port between them fails the test.
TEST(AdvertisedAddress, TheRouteLookupSendsNothing) {
  const auto tshark = tovrek::testing::peer_program("tshark");
  ASSERT_TRUE(tshark) << "tshark is a test peer (scripts/test-peers.txt)";
  tovrek::testing::UdpSocket peer;
  PortCapture capture(*tshark, peer.port());
  ASSERT_TRUE(capture.started());
  tovrek::testing::UdpSocket before;
  ASSERT_TRUE(capture.live(before, Deadline::in(std::chrono::seconds(60)))) << capture.out();

  // The lookup aims at the captured port itself, so a packet it sent would pass the filter.
  EXPECT_EQ(answer_text("0.0.0.0:5060", to_string(peer.local())), "ok 127.0.0.1:5060");
  auto source = route_source_for(peer.local());
  ASSERT_TRUE(source);
  EXPECT_EQ(to_string(*source), "127.0.0.1");

  // Once tshark shows a datagram sent after the lookups, it has shown
  // everything before it.
  tovrek::testing::UdpSocket after;
  // A socket of its own, not the one used for going live, whose lines are already in the output
  // and would end the wait too early.
  ASSERT_TRUE(capture.shows(after, Deadline::in(std::chrono::seconds(60)))) << capture.out();
  // Lines from the first socket are accepted in any number, since going live may have taken
  // several sends.
  for (const std::string& line : capture.stop())
    EXPECT_TRUE(line == capture.line_of(before) || line == capture.line_of(after)) << line;
}

TEST(AdvertisedAddress, InANamespaceWithoutRoutesAWildcardBindHasNoRoute) {
  // The link is resolved here, in this process; /proc/self/exe passed on as it is would name
  // whichever program opened it, such as unshare or env.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto probe = tovrek::testing::run({"unshare", "-n", "env",
                                     "TOVREK_ADVERTISE_PROBE=0.0.0.0:5060 203.0.113.7:5060;"
                                     "0.0.0.0:5060 127.0.0.1:5070;"
                                     "[::]:5060 [2001:db8::7]:5060;"
                                     "192.0.2.10:5060 203.0.113.7:5060",
                                     self});
  ASSERT_TRUE(probe.ok()) << probe.err;
  EXPECT_EQ(probe.out,
            "error no route to the peer: network unreachable\n"
            "error no route to the peer: network unreachable\n"
            "error no route to the peer: address not available\n"
            "ok 192.0.2.10:5060\n");
}

TEST(AdvertisedAddress, FailureKindsReadAsTheirDescriptions) {
  struct Case {
    int error_number;
    const char* sentence;
  } cases[] = {
      {ENETUNREACH, "no route to the peer: network unreachable"},
      {EHOSTUNREACH, "no route to the peer: host unreachable"},
      {EADDRNOTAVAIL, "no route to the peer: address not available"},
      {EACCES, "no route to the peer: permission denied"},
      {EAFNOSUPPORT, "no route to the peer: unsupported"},
      {EMFILE, "no route to the peer: other error"},
  };
  // Goes from errno value through error kind to sentence, so both mappings are covered. EMFILE
  // stands for the errors without a kind of their own, which read as "other error".
  for (const Case& c : cases) {
    AdvertiseError e;
    e.failure = net_error_kind_of(c.error_number);
    EXPECT_EQ(to_string(e), c.sentence);
  }
}

// The lookup is repeated while it yields the unspecified address. A real source ends it with
// success, an error ends it at once with that error, and a limit turns endless unspecified answers
// into SourceUnspecified.
TEST(AdvertisedAddress, ALookupThatStaysUnspecifiedSaysSo) {
  const IpAddress unspecified = IpAddress::v4_unspecified();
  const IpAddress source = *IpAddress::parse("192.0.2.10");
  struct Case {
    std::vector<Result<IpAddress, NetErrorKind>> answers;  // one a lookup; the last repeats
    Result<IpAddress, NetErrorKind> result;
  };
  const std::vector<Case> cases = {
      {{unspecified}, make_unexpected(NetErrorKind::SourceUnspecified)},
      {{unspecified, unspecified, source}, source},
      {{unspecified, make_unexpected(NetErrorKind::HostUnreachable)}, make_unexpected(NetErrorKind::HostUnreachable)},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    size_t asked = 0;
    auto got = first_specified_source([&] {
      const auto& answers = cases[i].answers;
      // The index stops at the last entry. With three answers, calls one to three read entries 0,
      // 1 and 2, and later calls read 2 again, so a one-entry list models a lookup that never
      // changes.
      return answers[std::min(asked++, answers.size() - 1)];
    });
    EXPECT_EQ(got, cases[i].result);
  }
  AdvertiseError e;
  e.failure = NetErrorKind::SourceUnspecified;
  EXPECT_EQ(to_string(e), "no route to the peer: the route's source address stayed unspecified");
}

}  // namespace
}  // namespace tovrek::engine
