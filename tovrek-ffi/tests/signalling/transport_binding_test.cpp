// Transports by number: binding and rebinding, failures the host reports,
// and the address lists that answer a dialog's lookup.
#include <cstring>

#include <gtest/gtest.h>

#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/tests/support/signalling_fixture.hpp"

namespace tovrek::ffi {
namespace {

using testing::last_error_text;
using testing::options_request;
using testing::SignallingFixture;

TEST_F(SignallingFixture, ANumberKeepsTheProtocolItWasBoundWith) {
  // A value the call would not give, so the 7 below proves that it was written.
  uint32_t bound = 99;
  ASSERT_EQ(tovrek_stack_transport_bind(stack, 7, TOVREK_TRANSPORT_TCP, "127.0.0.1:5060", 14, "127.0.0.1:40000", 15, 0,
                                        &bound),
            TOVREK_STATUS_OK)
      << last_error_text();
  EXPECT_EQ(bound, 7u);
  // Protocol 0 names none, which is allowed for a number already bound: it keeps TCP while the far
  // end moves to port 40001. The answer taken below still reports TCP.
  EXPECT_EQ(bind(7, 0, "127.0.0.1:5060", "127.0.0.1:40001"), TOVREK_STATUS_OK) << last_error_text();
  ASSERT_EQ(feed_stream(7, options_request()), TOVREK_STATUS_OK);
  EXPECT_EQ(take().protocol, TOVREK_TRANSPORT_TCP);

  struct Case {
    uint32_t transport;
    uint32_t protocol;
    const char* remote;
    const char* message;
  } cases[] = {
      {7, TOVREK_TRANSPORT_TLS, "127.0.0.1:40000",
       "transport 7 already speaks TCP, and this call named TLS; a transport does not change protocol underneath the "
       "timers it was opened with"},
      {8, 0, "127.0.0.1:40000",
       "transport 8 is not one this stack has yet, and opening one needs a protocol to speak"},
      {8, 6, "127.0.0.1:40000", "6 is not a transport this library speaks"},
      {8, TOVREK_TRANSPORT_UDP, "127.0.0.1:40000", "remote names one far end and UDP has many"},
  };
  // Each row has one fault: a changed protocol, a new number without a protocol, an unknown
  // protocol, and a far end given for UDP.
  for (const Case& c : cases) {
    EXPECT_EQ(bind(c.transport, c.protocol, "127.0.0.1:5060", c.remote), TOVREK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error_text(), c.message);
  }
  // Nothing of the refused binds stuck: 8 is still unknown.
  EXPECT_EQ(tovrek_stack_stream_closed(stack, 8, 0), TOVREK_STATUS_INVALID_ARGUMENT);
  // TCP can be bound without a far end, the reverse of UDP, which refuses one.
  EXPECT_EQ(bind(9, TOVREK_TRANSPORT_TCP, "127.0.0.1:5060"), TOVREK_STATUS_OK) << last_error_text();
}

TEST_F(SignallingFixture, RebindingTheMainTransportMovesTheStacksOwnAddress) {
  // Protocol 0 keeps what the main transport already speaks; only the local port changes, from
  // 5060 to 5999.
  ASSERT_EQ(bind(TOVREK_TRANSPORT_MAIN, 0, "127.0.0.1:5999"), TOVREK_STATUS_OK) << last_error_text();
  std::string request = options_request();
  // The replaced text is 26 characters, the same as the new one. The request has to name port 5999
  // so that it is addressed to the stack's own new address.
  request.replace(request.find("OPTIONS sip:127.0.0.1:5060"), 26, "OPTIONS sip:127.0.0.1:5999");
  ASSERT_EQ(feed_datagram(request), TOVREK_STATUS_OK) << last_error_text();
  Taken answer = take();
  EXPECT_EQ(answer.bytes.rfind("SIP/2.0 200 OK", 0), 0u);
}

TEST_F(SignallingFixture, FailureReportsAreCheckedAndRaisedInOrder) {
  ASSERT_EQ(bind(7, TOVREK_TRANSPORT_TCP, "127.0.0.1:5060", "127.0.0.1:40000"), TOVREK_STATUS_OK);
  poll();
  // Transport 7 is bound, so the unknown error number is the only thing wrong.
  EXPECT_EQ(tovrek_stack_transport_failed(stack, 7, 6, 0), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "6 is not a transport error this library names");

  // Exactly the longest detail that is accepted; the next call tries one byte more.
  std::string detail(1024, 'd');
  TovrekTransportFailure failure{};
  failure.size = sizeof failure;
  failure.transport = 7;
  failure.error = TOVREK_TRANSPORT_ERROR_RESET;
  failure.detail = detail.data();
  failure.detail_len = detail.size();
  ASSERT_EQ(tovrek_stack_transport_failed_with(stack, &failure, 0), TOVREK_STATUS_OK) << last_error_text();
  failure.detail_len = 1025;
  std::string longer(1025, 'd');
  failure.detail = longer.data();
  EXPECT_EQ(tovrek_stack_transport_failed_with(stack, &failure, 0), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "detail is 1025 bytes, and a transport failure's is at most 1024");
  // The struct is reused, so the oversized detail is cleared first. Left in place, it would be a
  // second fault beside the TLS reason being tested.
  failure.detail_len = 0;
  failure.detail = nullptr;
  // A TLS reason that exists, given for a transport that speaks TCP.
  failure.tls = 1;
  EXPECT_EQ(tovrek_stack_transport_failed_with(stack, &failure, 0), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "transport 7 speaks TCP, and a TLS reason is for one that speaks TLS");
  // The transport still speaks TCP, yet the message is about the number 5: an unknown reason is
  // refused before the protocol is compared.
  failure.tls = 5;
  EXPECT_EQ(tovrek_stack_transport_failed_with(stack, &failure, 0), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "5 is not a TLS failure this library names");
  // Nothing waits and no flow is kept: a never-bound number is refused.
  EXPECT_EQ(tovrek_stack_transport_failed(stack, 12, TOVREK_TRANSPORT_ERROR_REFUSED, 0), TOVREK_STATUS_INVALID_ARGUMENT);
  ASSERT_EQ(tovrek_stack_transport_failed(stack, 7, TOVREK_TRANSPORT_ERROR_TIMED_OUT, 0), TOVREK_STATUS_OK)
      << last_error_text();

  poll();
  auto raised = failures();
  // Only the two accepted reports are raised, in the order they were made; the refused ones
  // between them leave no trace.
  ASSERT_EQ(raised.size(), 2u);
  EXPECT_EQ(raised[0].failed.error, TOVREK_TRANSPORT_ERROR_RESET);
  EXPECT_EQ(raised[0].detail, detail);
  EXPECT_EQ(raised[1].failed.error, TOVREK_TRANSPORT_ERROR_TIMED_OUT);
  // The short form of the call has no detail to give, so the event carries a null pointer.
  EXPECT_EQ(raised[1].failed.detail, nullptr);
}

TEST_F(SignallingFixture, ResolvedAddressListsAreReadBeforeTheDialog) {
  // Positions count from 0, so the trailing comma in the first list makes an empty third entry at
  // position 2. Spaces are not trimmed: the one after the comma makes the second entry unreadable
  // and appears in the message.
  struct Case {
    const char* list;
    const char* message;
  } cases[] = {
      {"192.0.2.1:5060,[2001:db8::1]:5060,",
       "addresses names nothing at position 2, so the list has a stray comma"},
      {"192.0.2.1:5060, [2001:db8::1]:5060",
       "addresses names  [2001:db8::1]:5060 at position 1, which is not a host:port this library can read; a name is "
       "what this call answers, not what it takes"},
      {"pbx.example:5060",
       "addresses names pbx.example:5060 at position 0, which is not a host:port this library can read; a name is "
       "what this call answers, not what it takes"},
      {"", "addresses is required and was not given"},
  };
  // The handle is TOVREK_HANDLE_NONE, which would be refused too. Getting the list's message
  // instead shows that the list is read before the handle is looked up.
  for (const Case& c : cases) {
    EXPECT_EQ(tovrek_stack_resolved(stack, TOVREK_HANDLE_NONE, c.list, std::strlen(c.list), 0),
              TOVREK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error_text(), c.message);
  }
  const char* good = "192.0.2.1:5060,[2001:db8::1]:5060";
  // The protocol is also judged before the handle, even when the list is good.
  EXPECT_EQ(tovrek_stack_resolved(stack, TOVREK_HANDLE_NONE, good, std::strlen(good), 6),
            TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "6 is not a transport this library speaks");
  // A good list reaches the dialog lookup, which finds no such handle.
  EXPECT_EQ(tovrek_stack_resolved(stack, TOVREK_HANDLE_NONE, good, std::strlen(good), TOVREK_TRANSPORT_TCP),
            TOVREK_STATUS_INVALID_HANDLE);
}

TEST_F(SignallingFixture, AnAnswerForAWaitNoLongerHeldIsTakenAndAGoneHandleIsNot) {
  auto api = api_stacks().lookup(stack);
  ASSERT_TRUE(api);
  // Takes the stack's own table of waiting dialogs, so that the test can make a real handle
  // without running a call that needs a lookup.
  DialogHandleTable& waiting = (*api)->inner().pending_dialogs;
  auto dialog = waiting.handle_slot_allocate({3, 1}, "full");
  ASSERT_TRUE(dialog);
  const char* list = "192.0.2.1:5060,[2001:db8::1]:5061";
  // The endpoint waits on no slot 3: the answer changes nothing and succeeds.
  EXPECT_EQ(tovrek_stack_resolved(stack, *dialog, list, std::strlen(list), TOVREK_TRANSPORT_UDP), TOVREK_STATUS_OK)
      << last_error_text();
  // Taking the entry retires the handle. The same value is then reported as stale, which differs
  // from the invalid handle that TOVREK_HANDLE_NONE gives.
  ASSERT_TRUE(waiting.take(*dialog));
  EXPECT_EQ(tovrek_stack_resolved(stack, *dialog, list, std::strlen(list), 0), TOVREK_STATUS_STALE_HANDLE);
}

}  // namespace
}  // namespace tovrek::ffi
