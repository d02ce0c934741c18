#include <gtest/gtest.h>

#include "../headers/message_fixture.hpp"
#include "tovrek-core/endpoint/event.hpp"

namespace tovrek::core {
namespace {

using namespace endpoint_event;

RawMessage response(std::string_view status) {
  return testing::message("SIP/2.0 " + std::string(status),
                          {"Via: SIP/2.0/UDP h;branch=z9hG4bK1", "CSeq: 1 INVITE", "Content-Length: 0"});
}

TEST(EndpointEvent, KindsAreNumberedInOrder) {
  EXPECT_EQ(EndpointEvent(Cancelled{}).kind(), 9u);
  EXPECT_EQ(EndpointEvent(Provisional{{}, {}, StatusCode(100), response("100 Trying")}).kind(), 0u);
  EXPECT_EQ(EndpointEvent(TransportWanted{}).kind(), 28u);
  EXPECT_EQ(kind_name(EndpointEvent(TransactionTerminated{})), "TransactionTerminated");
  EXPECT_EQ(kind_name(EndpointEvent(IncomingOutOfDialog{{}, response("200 OK")})), "IncomingOutOfDialog");
}

TEST(EndpointEvent, TextFormsNameFieldsInOrder) {
  EXPECT_EQ(to_string(EndpointEvent(Cancelled{InviteClientHandle{3, 1}})), "Cancelled { invite: INVITE client#3.1 }");
  EXPECT_EQ(to_string(EndpointEvent(CancelSent{InviteClientHandle{3, 1}, NonInviteClientHandle{0, 2}})),
            "CancelSent { invite: INVITE client#3.1, cancel: non-INVITE client#0.2 }");
  EXPECT_EQ(to_string(EndpointEvent(DialogTerminated{DialogHandle{4, 0}, DialogEnd::RemoteBye})),
            "DialogTerminated { dialog: dialog#4.0, reason: RemoteBye }");
  EXPECT_EQ(to_string(EndpointEvent(TransactionTerminated{TransactionId(NonInviteServerHandle{2, 5}),
                                                          TransactionEnd::TimedOut})),
            "TransactionTerminated { transaction: non-INVITE server#2.5, reason: TimedOut }");
  EXPECT_EQ(to_string(EndpointEvent(Challenged{TransactionId(NonInviteClientHandle{1, 0}), "atlanta.com", true,
                                               DigestAlgorithm::Sha256, false})),
            "Challenged { transaction: non-INVITE client#1.0, realm: atlanta.com, proxy: true, algorithm: SHA-256, "
            "stale: false }");
  TransportWanted wanted{Transport::Tcp, *SocketAddress::parse("198.51.100.1:5060"), 1400, 1300};
  EXPECT_EQ(to_string(EndpointEvent(wanted)),
            "TransportWanted { protocol: TCP, destination: 198.51.100.1:5060, request_bytes: 1400, limit_bytes: "
            "1300 }");
  EXPECT_EQ(to_string(EndpointEvent(FlowFailed{7})), "FlowFailed { transport: 7 }");
  EXPECT_EQ(to_string(ProvisionalId{DialogHandle{1, 2}, {0, 0}, 42}), "dialog#1.2 rseq 42");
}

TEST(EndpointEvent, OptionalFieldsFollowTheOutcome) {
  // A time-out has no status and no response; a 486 has both, Refused.
  EndpointEvent timeout(Failed{InviteClientHandle{0, 0}, std::nullopt, RequestFailure::Timeout, std::nullopt});
  EXPECT_EQ(to_string(timeout),
            "Failed { invite: INVITE client#0.0, status: none, reason: Timeout, response: none }");
  EndpointEvent busy(Failed{InviteClientHandle{0, 0}, StatusCode(486), RequestFailure::Refused,
                            response("486 Busy Here")});
  const Failed* f = busy.get<Failed>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->status, StatusCode(486));
  EXPECT_TRUE(f->response);
  EXPECT_NE(to_string(busy).find("status: 486, reason: Refused, response: RawMessage"), std::string::npos);

  EndpointEvent plain(ReinviteProgress{{}, DialogHandle{1, 0}, StatusCode(180), std::nullopt, response("180 Ringing")});
  EXPECT_FALSE(plain.get<ReinviteProgress>()->provisional);
  EndpointEvent reliable(ReinviteProgress{{}, DialogHandle{1, 0}, StatusCode(183),
                                          ProvisionalId{DialogHandle{1, 0}, {2, 0}, 77}, response("183 Progress")});
  EXPECT_NE(to_string(reliable).find("provisional: dialog#1.0 rseq 77"), std::string::npos);
}

}  // namespace
}  // namespace tovrek::core
