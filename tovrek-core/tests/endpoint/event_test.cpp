#include <gtest/gtest.h>

#include "../headers/message_fixture.hpp"
#include "tovrek-core/endpoint/event_text.hpp"

namespace tovrek::core {
namespace {

using namespace endpoint_event;

RawMessage event_response(std::string_view status) {
  return testing::message("SIP/2.0 " + std::string(status),
                          {"Via: SIP/2.0/UDP h;branch=z9hG4bK1", "CSeq: 1 INVITE", "Content-Length: 0"});
}

TEST(EndpointEvent, KindsAreNumberedInOrder) {
  EXPECT_EQ(EndpointEvent(Cancelled{}).kind(), 9u);
  EXPECT_EQ(EndpointEvent(Provisional{{}, {}, StatusCode(100), event_response("100 Trying")}).kind(), 0u);
  EXPECT_EQ(EndpointEvent(TransportWanted{}).kind(), 28u);
  EXPECT_EQ(kind_name(EndpointEvent(TransactionTerminated{})), "TransactionTerminated");
  EXPECT_EQ(kind_name(EndpointEvent(IncomingOutOfDialog{{}, event_response("200 OK")})), "IncomingOutOfDialog");
}

TEST(EndpointEvent, OptionalFieldsFollowTheOutcome) {
  // A time-out has no status and no response; a 486 has both, Refused.
  EndpointEvent timeout(Failed{InviteClientHandle{0, 0}, std::nullopt, RequestFailure::Timeout, std::nullopt});
  EXPECT_EQ(to_string(timeout),
            "Failed { invite: INVITE client#0.0, status: None, reason: Timeout, response: None }");
  EndpointEvent busy(Failed{InviteClientHandle{0, 0}, StatusCode(486), RequestFailure::Refused,
                            event_response("486 Busy Here")});
  const Failed* f = busy.get<Failed>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->status, StatusCode(486));
  EXPECT_TRUE(f->response);
  EXPECT_NE(to_string(busy).find("status: Some(StatusCode(486)), reason: Refused, response: Some(RawMessage"),
            std::string::npos);

  EndpointEvent plain(ReinviteProgress{{}, DialogHandle{1, 0}, StatusCode(180), std::nullopt, event_response("180 Ringing")});
  EXPECT_FALSE(plain.get<ReinviteProgress>()->provisional);
  EndpointEvent reliable(ReinviteProgress{{}, DialogHandle{1, 0}, StatusCode(183),
                                          ProvisionalId{DialogHandle{1, 0}, {2, 0}, 77}, event_response("183 Progress")});
  EXPECT_NE(to_string(reliable).find("provisional: Some(dialog#1.0 rseq 77)"), std::string::npos);
}

// One sample of every kind, in kind order, with its whole text form.
TEST(EndpointEvent, EveryKindPrintsItsNameAndFieldsInOrder) {
  const RawMessage r = event_response("180 Ringing");
  const std::string m = "RawMessage { kind: Response(StatusCode(180)), headers: 3, body: 0 }";
  const InviteClientHandle ic{5, 2};
  const InviteServerHandle is{1, 0};
  const NonInviteClientHandle nc{1, 1};
  const NonInviteServerHandle ns{2, 3};
  const DialogHandle d{4, 1};
  const ProvisionalId p{d, {0, 0}, 42};
  BearerChallenge bearer{std::make_shared<const std::string>("example.com"), std::nullopt,
                         std::make_shared<const std::string>("https://as.example.com"),
                         BearerError{BearerError::Kind::InvalidToken, nullptr}, false};
  struct Case {
    EndpointEvent event;
    std::string form;
  };
  const std::vector<Case> cases = {
      {Provisional{ic, std::nullopt, StatusCode(180), r},
       "Provisional { invite: INVITE client#5.2, dialog: None, status: StatusCode(180), response: " + m + " }"},
      {ReliableProvisional{ic, d, p, StatusCode(183), r},
       "ReliableProvisional { invite: INVITE client#5.2, dialog: dialog#4.1, provisional: dialog#4.1 rseq 42, "
       "status: StatusCode(183), response: " + m + " }"},
      {Established{ic, d, StatusCode(200), r},
       "Established { invite: INVITE client#5.2, dialog: dialog#4.1, status: StatusCode(200), response: " + m + " }"},
      {Failed{ic, std::nullopt, RequestFailure::Timeout, std::nullopt},
       "Failed { invite: INVITE client#5.2, status: None, reason: Timeout, response: None }"},
      {ReinviteProgress{ic, d, StatusCode(183), p, r},
       "ReinviteProgress { invite: INVITE client#5.2, dialog: dialog#4.1, status: StatusCode(183), provisional: "
       "Some(dialog#4.1 rseq 42), response: " + m + " }"},
      {ReinviteAnswered{ic, d, StatusCode(200), r},
       "ReinviteAnswered { invite: INVITE client#5.2, dialog: dialog#4.1, status: StatusCode(200), response: " + m +
           " }"},
      {ReinviteFailed{ic, d, StatusCode(488), RequestFailure::Refused, r},
       "ReinviteFailed { invite: INVITE client#5.2, dialog: dialog#4.1, status: Some(StatusCode(488)), reason: "
       "Refused, response: Some(" + m + ") }"},
      {ReinviteGlare{ic, d, Duration::from_millis(2100), r},
       "ReinviteGlare { invite: INVITE client#5.2, dialog: dialog#4.1, retry_in: 2.1s, response: " + m + " }"},
      {CancelSent{ic, nc}, "CancelSent { invite: INVITE client#5.2, cancel: non-INVITE client#1.1 }"},
      {Cancelled{ic}, "Cancelled { invite: INVITE client#5.2 }"},
      {CancelLostRace{ic, d}, "CancelLostRace { invite: INVITE client#5.2, dialog: dialog#4.1 }"},
      {IncomingInvite{is, r}, "IncomingInvite { transaction: INVITE server#1.0, request: " + m + " }"},
      {IncomingReinvite{is, d, r},
       "IncomingReinvite { transaction: INVITE server#1.0, dialog: dialog#4.1, request: " + m + " }"},
      {IncomingCancel{is, r}, "IncomingCancel { invite: INVITE server#1.0, request: " + m + " }"},
      {IncomingAck{d, r}, "IncomingAck { dialog: dialog#4.1, request: " + m + " }"},
      {IncomingPrack{ns, p, r},
       "IncomingPrack { transaction: non-INVITE server#2.3, provisional: dialog#4.1 rseq 42, request: " + m + " }"},
      {IncomingBye{ns, d, r},
       "IncomingBye { transaction: non-INVITE server#2.3, dialog: dialog#4.1, request: " + m + " }"},
      {IncomingInDialog{ns, d, r},
       "IncomingInDialog { transaction: non-INVITE server#2.3, dialog: dialog#4.1, request: " + m + " }"},
      {Challenged{TransactionId(nc), "atlanta.com", true, DigestAlgorithm::Sha512_256Sess, false},
       "Challenged { transaction: NonInviteClient(non-INVITE client#1.1), realm: \"atlanta.com\", proxy: true, "
       "algorithm: Sha512_256Sess, stale: false }"},
      {TokenChallenged{TransactionId(is), bearer},
       "TokenChallenged { transaction: InviteServer(INVITE server#1.0), challenge: BearerChallenge { realm: "
       "\"example.com\", scope: None, authz_server: Some(\"https://as.example.com\"), error: Some(InvalidToken), "
       "proxy: false } }"},
      {DialogTerminated{d, DialogEnd::RemoteBye}, "DialogTerminated { dialog: dialog#4.1, reason: RemoteBye }"},
      {Response{nc, StatusCode(180), r},
       "Response { transaction: non-INVITE client#1.1, status: StatusCode(180), response: " + m + " }"},
      {RequestFailed{nc, RequestFailure::TransportFailed},
       "RequestFailed { transaction: non-INVITE client#1.1, reason: TransportFailed }"},
      {IncomingOutOfDialog{ns, r}, "IncomingOutOfDialog { transaction: non-INVITE server#2.3, request: " + m + " }"},
      {TransactionTerminated{TransactionId(ns), TransactionEnd::TimedOut},
       "TransactionTerminated { transaction: NonInviteServer(non-INVITE server#2.3), reason: TimedOut }"},
      {ResolveNeeded{d, Host{Host::Kind::Ip, {}, *IpAddress::parse("2001:db8::1")}, 5061, Transport::Tls},
       "ResolveNeeded { dialog: dialog#4.1, host: Ip(2001:db8::1), port: Some(5061), protocol: Some(Tls) }"},
      {FlowFailed{7}, "FlowFailed { transport: TransportId(7) }"},
      {Overloaded{12}, "Overloaded { refused: 12 }"},
      {TransportWanted{Transport::Tcp, *SocketAddress::parse("198.51.100.1:5060"), 1400, 1300},
       "TransportWanted { protocol: Tcp, destination: 198.51.100.1:5060, request_bytes: 1400, limit_bytes: 1300 }"},
  };
  ASSERT_EQ(cases.size(), std::variant_size_v<EndpointEvent::Value>);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(c.event.kind(), i);
    EXPECT_EQ(to_string(c.event), c.form);
    EXPECT_EQ(kind_name_of(c.form), kind_name(c.event));
  }
}

TEST(EndpointEvent, TransactionIdsNameTheirMachine) {
  EXPECT_EQ(text_form(InviteServerHandle{3, 1}), "INVITE server#3.1");
  EXPECT_EQ(text_form(TransactionId(InviteServerHandle{3, 1})), "InviteServer(INVITE server#3.1)");
  EXPECT_EQ(text_form(TransactionId(InviteClientHandle{0, 9})), "InviteClient(INVITE client#0.9)");
  EXPECT_EQ(text_form(TransactionId(NonInviteServerHandle{4294967295u, 0})),
            "NonInviteServer(non-INVITE server#4294967295.0)");
}

TEST(EndpointEvent, HostsAndBearerErrorsKeepTheirText) {
  ResolveNeeded named_host{DialogHandle{0, 0}, Host{Host::Kind::Name, "pbx.example.com", {}}, std::nullopt,
                           std::nullopt};
  EXPECT_EQ(to_string(EndpointEvent(named_host)),
            "ResolveNeeded { dialog: dialog#0.0, host: Name(\"pbx.example.com\"), port: None, protocol: None }");
  BearerError other{BearerError::Kind::Other, std::make_shared<const std::string>("use_dpop")};
  EXPECT_EQ(text_form(other), "Other(\"use_dpop\")");
  EXPECT_EQ(to_string(ProvisionalId{DialogHandle{1, 2}, {0, 0}, 42}), "dialog#1.2 rseq 42");
}

}  // namespace
}  // namespace tovrek::core
