// SIPp as a scripted presence compositor: it answers the PUBLISH the
// agent sends with an answer a compositor may give, and the agent's event
// says what it made of it. The PUBLISH the agent wrote is read back by
// Wireshark's SIP dissector.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "testing/loopback/agent_host.hpp"
#include "testing/pcap.hpp"
#include "testing/peers/sipp.hpp"
#include "testing/peers/tshark.hpp"
#include "testing/sockets.hpp"
#include "tovrek-ua/publish/publication_commands.hpp"

namespace tovrek::ua {
namespace {

using namespace tovrek::testing;
namespace pe = publication_event;

// Every PUBLISH has a Call-ID of its own, which SIPp takes as a call of
// its own: one SIPp answers one PUBLISH with the answer given.
std::string compositor_scenario(const std::string& answer) {
  // The answer is spliced in right after "SIP/2.0 " and the echoed Via follows at once, so it must
  // end in "\n"; otherwise the Via would run on into its last line.
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"compositor\">\n"
         "  <recv request=\"PUBLISH\"/>\n  <send><![CDATA[\nSIP/2.0 " + answer +
         "[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]pub\n[last_Call-ID:]\n[last_CSeq:]\n"
         "Content-Length: 0\n\n]]></send>\n</scenario>\n";
}

// The leading CRLF in the key makes the name match only at the start of a line, so "Expires" is
// not found inside "X-Expires". Case and the single space after the colon must match too. The
// value runs to the next CRLF, or to the end of the message if there is none.
std::optional<std::string> header_of(std::string_view message, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ": ";
  const size_t at = message.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t start = at + key.size();
  return std::string(message.substr(start, message.find("\r\n", start) - start));
}

struct CompositorCase {
  std::string name;
  std::string answer;  // status line and header lines, each ending in "\n"
  // Its alternative decides which fields the test compares.
  PublicationEvent outcome;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const CompositorCase& c, std::ostream* os) { *os << c.name; }

class CompositorTest : public ::testing::TestWithParam<CompositorCase> {
 protected:
  void SetUp() override {
    if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  }

  // Declared before host, which is built from it: members are initialised in declaration order.
  Agent agent = [] {
    std::array<uint8_t, 32> entropy{};
    entropy[0] = 61;
    return std::move(*Agent::create(unhurried_endpoint(), ByteSpan(entropy.data(), entropy.size())));
  }();
  AgentHost host{agent};
};

TEST_P(CompositorTest, TheAnswerToTheInitialPublishIsReadAsTheCompositorMeantIt) {
  const CompositorCase& c = GetParam();
  Sipp sipp(compositor_scenario(c.answer), free_udp_port());
  ASSERT_TRUE(sipp.started());
  ASSERT_TRUE(sipp.wait_ready()) << sipp.output();
  // The identity is at example.com, so the destination below has to send the PUBLISH to SIPp on
  // loopback.
  AccountConfig config(*core::Uri::parse("sip:alice@example.com"),
                       *core::Uri::parse("sip:alice@" + to_string(host.local())));
  config.destination = loopback(sipp.port());
  config.transport = 1;
  const AccountId account = agent.add_account(std::move(config));
  Presence presence = Presence::make("sip:alice@example.com");
  presence.tuples.push_back(Tuple::make("t1", Basic::Open));
  auto h = agent.publication_commands().publish_presence(account, presence, host.now());
  ASSERT_TRUE(h);
  int status = -1;
  // SIPp is asked for its exit only once the event is there, and both are needed: the event alone
  // does not show that the scenario ran to its end.
  ASSERT_TRUE(host.run_until([&] { return !events_of<event::Publication>(host).empty() && sipp.ended(status); },
                             std::chrono::seconds(15)))
      << sipp.output();
  EXPECT_EQ(status, 0) << sipp.output();
  const auto outcomes = events_of<event::Publication>(host);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].publication, *h);
  const PublicationEvent& got = outcomes[0].event;
  // This has to be an ASSERT: the std::get calls below throw if the expected outcome holds another
  // alternative.
  ASSERT_EQ(got.index(), c.outcome.index());
  if (const auto* p = std::get_if<pe::Published>(&got)) {
    const auto& want = std::get<pe::Published>(c.outcome);
    EXPECT_EQ(p->etag, want.etag);
    EXPECT_EQ(p->expires, want.expires);
    EXPECT_EQ(p->refresh_in, want.refresh_in);
  }
  if (const auto* f = std::get_if<pe::Failed>(&got)) {
    EXPECT_EQ(f->reason, std::get<pe::Failed>(c.outcome).reason);
    EXPECT_EQ(f->status, std::get<pe::Failed>(c.outcome).status);
  }

  // What went out, as Wireshark reads it.
  const std::vector<size_t> sent = host.sent_with("PUBLISH ");
  // One PUBLISH in all, so neither the 412 nor the 503 case has led to a second attempt by now.
  ASSERT_EQ(sent.size(), 1u);
  const std::string m(host.sent_text(sent[0]));
  // An initial PUBLISH has no entity tag to refer to yet.
  EXPECT_EQ(header_of(m, "SIP-If-Match"), std::nullopt);
  EXPECT_TRUE(m.ends_with("\r\n\r\n" + *PidfWriter::write(presence)));
  // Without tshark the test still passes on the checks made so far.
  if (!Tshark::available()) return;
  PcapWriter capture;
  // The datagram is wrapped in made-up addresses; port 5060 is what leads Wireshark to its SIP
  // dissector.
  capture.udp(*SocketAddress::parse("192.0.2.1:5060"), *SocketAddress::parse("192.0.2.2:5060"), as_bytes(m), 0);
  Tshark tshark;
  RunResult read = tshark.read(capture, {"-T", "fields", "-E", "separator=|", "-e", "sip.Method", "-e", "sip.Event",
                                         "-e", "sip.Expires", "-e", "sip.Content-Type"});
  EXPECT_EQ(read.out, "PUBLISH|presence|3600|application/pidf+xml\n") << read.err;
  EXPECT_TRUE(no_expert_items(tshark.read(capture, {"-q", "-z", "expert"}).out));
}

// A granted 600 s is to be refreshed after 510 s, 90 s ahead of expiry. The tag "a b" is no token,
// so that 200 counts as a failure, and one without a status. 489 has a reason of its own, while
// 412 and 503 share Refused and differ by status.
INSTANTIATE_TEST_SUITE_P(
    Answers, CompositorTest,
    ::testing::Values(
        CompositorCase{"granted", "200 OK\nSIP-ETag: abc\nExpires: 600\n",
             pe::Published{"abc", Duration::from_secs(600), Duration::from_secs(510)}},
        CompositorCase{"a tag holding a space", "200 OK\nSIP-ETag: a b\nExpires: 600\n",
             pe::Failed{PublishFailure::NoEntityTag, std::nullopt}},
        CompositorCase{"412 to an initial publish", "412 Conditional Request Failed\n",
             pe::Failed{PublishFailure::Refused, core::StatusCode(412)}},
        CompositorCase{"489", "489 Bad Event\n", pe::Failed{PublishFailure::BadEvent, core::StatusCode(489)}},
        CompositorCase{"503", "503 Service Unavailable\n", pe::Failed{PublishFailure::Refused, core::StatusCode(503)}}),
    [](const ::testing::TestParamInfo<CompositorCase>& info) {
      // Test names may hold only letters, digits and underscores: "412 to an initial publish"
      // becomes "412_to_an_initial_publish". The cast matters because std::isalnum is undefined
      // for negative values.
      std::string name;
      for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

}  // namespace
}  // namespace tovrek::ua
