// A REGISTER challenged with Digest by SIPp as a registrar that checks the
// credentials it gets (its verifyauth action), answered through the
// endpoint's challenge answer, over UDP on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fixture.hpp"

namespace tovrek::core {
namespace {

using namespace testing;

// The test account. The password is a setting of the test run
// (TOVREK_TEST_SIP_PASSWORD), with a default for local runs; it is handed to
// SIPp in its scenario file and never printed.
constexpr const char* kUser = "alice";
std::string test_password() {
  const char* set = std::getenv("TOVREK_TEST_SIP_PASSWORD");
  return set && *set ? std::string(set) : std::string("loopback-test-secret");
}

// 401 with a Digest challenge (qop auth), then the credentials of the
// second REGISTER checked: 200 when they hold, 403 when they do not.
std::string registrar(const std::string& password) {
  const std::string check = std::string(R"(  <recv request="REGISTER">
    <action>
      <verifyauth assign_to="authvalid" username=")") +
                            kUser + R"(" password=")" + password + R"(" />
    </action>
  </recv>
  <nop hide="true" test="authvalid" next="good" />
)";
  return scenario::file("digest registrar",
                        scenario::recv("REGISTER") +
                            scenario::send({.status = "401 Unauthorized",
                                            .contact = false,
                                            .extra = "WWW-Authenticate: Digest "
                                                     "realm=\"sipp.example\", nonce=\"6b8d0f1c2a4e\", "
                                                     "qop=\"auth\", algorithm=MD5\n"}) +
                            check + scenario::send({.status = "403 Forbidden", .contact = false, .next = "done"}) +
                            "  <label id=\"good\" />\n" +
                            scenario::send({.status = "200 OK", .contact = false, .extra = "[last_Contact:]\n"}) +
                            "  <label id=\"done\" />\n");
}

// Registers through SIPp's challenge, answering with `answer_with`, and
// checks the retry's final status.
void register_through_challenge(const std::string& password, const std::string& answer_with, uint16_t expected) {
  Endpoint ep = endpoint();
  EndpointHost host(ep);
  Sipp sipp(registrar(password), free_udp_port());
  ASSERT_TRUE(sipp.started());
  ASSERT_TRUE(sipp.wait_ready()) << sipp.output();
  uint16_t port = sipp.port();
  const std::string local = to_string(host.local());
  const SocketAddress server = *SocketAddress::parse("127.0.0.1:" + std::to_string(port));
  RequestTemplate tmpl(Method::Tag::Register, *Uri::parse("sip:127.0.0.1:" + std::to_string(port)), 1, server);
  tmpl.to("<sip:alice@sipp.example>").from("<sip:alice@sipp.example>").contact("<sip:alice@" + local + ">");
  auto sent = ep.send_request(tmpl, host.now());
  ASSERT_TRUE(sent);

  ASSERT_TRUE(host.run_until([&] { return first_event<endpoint_event::Challenged>(host) != nullptr; },
                             std::chrono::seconds(10)));
  const auto* challenged = first_event<endpoint_event::Challenged>(host);
  EXPECT_EQ(challenged->transaction, TransactionId(*sent));
  EXPECT_EQ(challenged->realm, "sipp.example");
  EXPECT_FALSE(challenged->proxy);
  auto answered = ep.answer_challenge(
      challenged->transaction, Credentials(as_bytes(std::string_view(kUser)), as_bytes(answer_with)), host.now());
  ASSERT_TRUE(answered) << to_string(answered.error());
  const NonInviteClientHandle retry{answered->index, answered->generation};

  ASSERT_TRUE(host.run_until([&] { return final_response_to(host, retry) != nullptr; }, std::chrono::seconds(10)));
  EXPECT_EQ(final_response_to(host, retry)->status, StatusCode(expected));

  // The retry went out as CSeq 2 with the same Call-ID and From tag.
  std::vector<std::string> registers;
  for (size_t i : host.sent_with("REGISTER ")) registers.emplace_back(host.sent_text(i));
  ASSERT_GE(registers.size(), 2u);
  auto head = [](const std::string& m, KnownName name) {
    auto parsed = RawMessage::from_bytes(Bytes(m.begin(), m.end()));
    return std::string(*parsed->header(name));
  };
  const std::string& first = registers.front();
  const std::string& second = registers.back();
  EXPECT_EQ(head(first, KnownName::CSeq), "1 REGISTER");
  EXPECT_EQ(head(second, KnownName::CSeq), "2 REGISTER");
  EXPECT_EQ(head(second, KnownName::CallId), head(first, KnownName::CallId));
  EXPECT_EQ(head(second, KnownName::From), head(first, KnownName::From));
  EXPECT_TRUE(head(second, KnownName::Authorization).find("nc=00000001") != std::string::npos);
  for (const auto& m : registers) EXPECT_EQ(m.find(answer_with), std::string::npos);
  EXPECT_EQ(sipp.wait(5000), 0);
}

TEST(Sipp, RegisterChallengedWithDigestIsAnsweredAndAccepted) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  register_through_challenge(test_password(), test_password(), 200);
}

TEST(Sipp, RegisterAnsweredWithTheWrongPasswordIsRefused) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  // SIPp really checks: other credentials get its 403.
  register_through_challenge(test_password(), test_password() + "-wrong", 403);
}

}  // namespace
}  // namespace tovrek::core
