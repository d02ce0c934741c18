// SIP across the host's buffers: the held slot of a message that did not
// fit, the buffer checks that come before anything is taken, the datagram
// and stream bounds, and the failures a stream leaves for the next poll.
#include <gtest/gtest.h>

#include "tovrek-ffi/tests/support/signalling_fixture.hpp"

namespace tovrek::ffi {
namespace {

using testing::last_error_text;
using testing::options_request;
using testing::SignallingFixture;

TEST_F(SignallingFixture, OptionsOverUdpIsAnsweredTowardsItsSender) {
  // Feeding only queues the answer. The host has to collect it with a poll for transmits, which
  // take() does.
  ASSERT_EQ(feed_datagram(options_request()), TOVREK_STATUS_OK) << last_error_text();
  Taken answer = take();
  // rfind with position 0 can match only at the start, so this is a "starts with" test.
  EXPECT_EQ(answer.bytes.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << answer.bytes;
  EXPECT_NE(answer.bytes.find("branch=z9hG4bK-opt-1"), std::string::npos);
  EXPECT_EQ(answer.destination, "127.0.0.1:5070");
  EXPECT_EQ(answer.transport, TOVREK_TRANSPORT_MAIN);
  EXPECT_EQ(answer.protocol, TOVREK_TRANSPORT_UDP);
  // One request gives one answer, and an empty take means nothing more is waiting.
  EXPECT_TRUE(take().bytes.empty());
}

TEST_F(SignallingFixture, AMessageThatDoesNotFitWaitsAndComesFirst) {
  ASSERT_EQ(feed_datagram(options_request("z9hG4bK-first")), TOVREK_STATUS_OK);
  uint8_t small[10];
  char destination[TOVREK_ADDRESS_BYTES];
  TovrekTransmit t = testing::transmit_buffers(small, sizeof small, destination, sizeof destination);
  // The message stays in the stack. len reports what it needs, and destination_len stays 0 because
  // no address was handed over.
  ASSERT_EQ(tovrek_stack_poll_transmit(stack, &t), TOVREK_STATUS_BUFFER_TOO_SMALL);
  size_t needed = t.len;
  EXPECT_GT(needed, 10u);
  EXPECT_EQ(t.destination_len, 0u);
  EXPECT_EQ(last_error_text(), "the message is " + std::to_string(needed) +
                                   " bytes and there is room for 10; it is still here, and the next call with room "
                                   "for it takes it");
  // A second request queues its own answer meanwhile; the held one leaves first.
  ASSERT_EQ(feed_datagram(options_request("z9hG4bK-second")), TOVREK_STATUS_OK);
  Taken first = take();
  // The same length as the refused poll reported, so that number can be used to size the next
  // buffer.
  EXPECT_EQ(first.bytes.size(), needed);
  EXPECT_NE(first.bytes.find("z9hG4bK-first"), std::string::npos);
  EXPECT_NE(take().bytes.find("z9hG4bK-second"), std::string::npos);
}

TEST_F(SignallingFixture, NullDataWithNoRoomAsksTheLength) {
  // A null pointer with capacity 0 is a question, not a mistake. The status tells the two answers
  // apart: OK with length 0 when nothing waits, BUFFER_TOO_SMALL with the real length when
  // something does.
  TovrekTransmit t = testing::transmit_buffers(nullptr, 0, nullptr, 0);
  EXPECT_EQ(tovrek_stack_poll_transmit(stack, &t), TOVREK_STATUS_OK);
  EXPECT_EQ(t.len, 0u);
  ASSERT_EQ(feed_datagram(options_request()), TOVREK_STATUS_OK);
  EXPECT_EQ(tovrek_stack_poll_transmit(stack, &t), TOVREK_STATUS_BUFFER_TOO_SMALL);
  // Asking does not use the message up; it comes out whole at the length that was reported.
  Taken kept = take();
  EXPECT_EQ(kept.bytes.size(), t.len);
}

TEST_F(SignallingFixture, AShortAddressBufferIsRefusedBeforeAnythingIsTaken) {
  ASSERT_EQ(feed_datagram(options_request()), TOVREK_STATUS_OK);
  // Plenty of room for the message, so the address buffer is the only reason left for a refusal.
  std::vector<uint8_t> data(4096);
  // One byte under the 64 that every address buffer must have. The actual address would fit
  // easily, but the rule is judged on the capacity and not on the text, so a host finds the
  // mistake on its first call.
  char destination[63];
  TovrekTransmit t = testing::transmit_buffers(data.data(), data.size(), destination, sizeof destination);
  EXPECT_EQ(tovrek_stack_poll_transmit(stack, &t), TOVREK_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(last_error_text(), "an address buffer is at least 64 bytes and destination has room for 63");
  char source[8];
  char whole[TOVREK_ADDRESS_BYTES];
  // Now destination is large enough and source is not, which shows that each is checked and named
  // on its own.
  t = testing::transmit_buffers(data.data(), data.size(), whole, sizeof whole);
  t.source = source;
  t.source_capacity = sizeof source;
  EXPECT_EQ(tovrek_stack_poll_transmit(stack, &t), TOVREK_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(last_error_text(), "an address buffer is at least 64 bytes and source has room for 8");
  // Null data that claims room is a contradiction and so an invalid argument, unlike the null with
  // capacity 0 that asks for a length.
  t = testing::transmit_buffers(nullptr, 5, nullptr, 0);
  EXPECT_EQ(tovrek_stack_poll_transmit(stack, &t), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "data is null and says it has room for 5");
  // The answer is still the next one out, leaving from the address its
  // request arrived on.
  char source_text[TOVREK_ADDRESS_BYTES] = {};
  t = testing::transmit_buffers(data.data(), data.size(), whole, sizeof whole);
  t.source = source_text;
  t.source_capacity = sizeof source_text;
  ASSERT_EQ(tovrek_stack_poll_transmit(stack, &t), TOVREK_STATUS_OK);
  EXPECT_GT(t.len, 0u);
  EXPECT_STREQ(source_text, "127.0.0.1:5060");
  EXPECT_EQ(t.source_len, 14u);
}

TEST_F(SignallingFixture, DatagramAndReadBounds) {
  // Really allocated at 65536 bytes, one over the limit, so the longest length passed below still
  // describes memory that exists.
  std::vector<uint8_t> big(65536, 'x');
  struct Case {
    const uint8_t* data;
    size_t len;
    const char* message;
  } cases[] = {
      {big.data(), 0, "data says it is 0 bytes, and a datagram is 1 to 65535"},
      {big.data(), 65536, "data says it is 65536 bytes, and a datagram is 1 to 65535"},
      {nullptr, 0, "data is null"},
  };
  // The last case has both faults, a null pointer and a zero length, and its message names the
  // pointer: that check comes first.
  for (const Case& c : cases) {
    EXPECT_EQ(tovrek_stack_receive_datagram(stack, 0, c.data, c.len, "127.0.0.1:5070", 14, nullptr, 0, 0),
              TOVREK_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(last_error_text(), c.message);
  }
  // A stream read has the same limits but its own wording. Transport 0 is the main one, which
  // speaks UDP here, and still the message is about the length, so the length is judged before the
  // transport.
  EXPECT_EQ(tovrek_stack_receive_stream(stack, 0, big.data(), 65536, 0), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "data says it is 65536 bytes, and a read is 1 to 65535");
  EXPECT_EQ(tovrek_stack_receive_datagram(stack, 0, big.data(), 10, nullptr, 0, nullptr, 0, 0),
            TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "from is required and was not given");
  // Number 9 was never bound. The data and the sender are both valid here, which leaves the
  // transport as the only fault.
  EXPECT_EQ(tovrek_stack_receive_datagram(stack, 9, big.data(), 10, "127.0.0.1:5070", 14, nullptr, 0, 0),
            TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(),
            "transport 9 is not one this stack has; tovrek_stack_transport_bind is what adds one, and 0 is "
            "TOVREK_TRANSPORT_MAIN, which every stack has from its creation");
}

TEST_F(SignallingFixture, AReceiveWithAClockFarBehindChangesNothing) {
  // The last argument is the host's clock. It reaches 1000 here, so the 900 below is 100 behind
  // and the request is refused without leaving an answer to collect.
  ASSERT_EQ(feed_datagram(options_request(), "127.0.0.1:5070", 1000), TOVREK_STATUS_OK);
  (void)take();
  EXPECT_EQ(feed_datagram(options_request("z9hG4bK-late"), "127.0.0.1:5070", 900), TOVREK_STATUS_CLOCK_BEHIND);
  EXPECT_TRUE(take().bytes.empty());
}

TEST_F(SignallingFixture, OptionsOverTcpSplitAtEveryByteIsAnsweredOnce) {
  ASSERT_EQ(bind(7, TOVREK_TRANSPORT_TCP, "127.0.0.1:5060", "127.0.0.1:40000"), TOVREK_STATUS_OK) << last_error_text();
  std::string request = options_request();
  // Cuts run from 1 to size - 1 so that neither piece is empty, since a read of 0 bytes is
  // refused. All rounds share one stream, so each has to use up its request completely or the next
  // one would start in the middle of a message.
  for (size_t cut = 1; cut < request.size(); ++cut) {
    ASSERT_EQ(feed_stream(7, request.substr(0, cut)), TOVREK_STATUS_OK) << last_error_text();
    ASSERT_EQ(feed_stream(7, request.substr(cut)), TOVREK_STATUS_OK) << last_error_text();
    Taken answer = take();
    ASSERT_EQ(answer.bytes.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << "cut at " << cut;
    EXPECT_EQ(answer.transport, 7u);
    EXPECT_EQ(answer.protocol, TOVREK_TRANSPORT_TCP);
    // Every copy after the first is a retransmission, answered again.
  }
}

TEST_F(SignallingFixture, GarbageOnAStreamFailsAndTheNextPollRaisesTheFailure) {
  ASSERT_EQ(bind(7, TOVREK_TRANSPORT_TCP, "127.0.0.1:5060", "127.0.0.1:40000"), TOVREK_STATUS_OK);
  poll();
  // The feeding call refuses the bytes at once with the parse error. The event that tells the host
  // the transport failed comes from the poll after it.
  EXPECT_EQ(feed_stream(7, "\x01\x02 not SIP at all\r\n\r\n"), TOVREK_STATUS_INVALID_ARGUMENT);
  std::string error = last_error_text();
  EXPECT_EQ(error.rfind("malformed message: ", 0), 0u) << error;
  poll();
  auto raised = failures();
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].failed.transport, 7u);
  EXPECT_EQ(raised[0].failed.protocol, TOVREK_TRANSPORT_TCP);
  EXPECT_EQ(raised[0].failed.error, TOVREK_TRANSPORT_ERROR_OTHER);
  EXPECT_EQ(raised[0].detail.rfind("the stream carried something no message starts with: ", 0), 0u);
  poll();
  // The count stays at 1 after another poll: a failure is raised once and not repeated.
  EXPECT_EQ(failures().size(), 1u);
}

TEST_F(SignallingFixture, AClosedStreamIsRaisedAsClosedWithNoDetail) {
  ASSERT_EQ(bind(7, TOVREK_TRANSPORT_TCP, "127.0.0.1:5060", "127.0.0.1:40000"), TOVREK_STATUS_OK);
  ASSERT_EQ(tovrek_stack_stream_closed(stack, 7, 0), TOVREK_STATUS_OK) << last_error_text();
  poll();
  auto raised = failures();
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].failed.error, TOVREK_TRANSPORT_ERROR_CLOSED);
  EXPECT_EQ(raised[0].failed.tls, TOVREK_TLS_FAILURE_NONE);
  // No detail is a null pointer with length 0, so a host must look at the length before it reads
  // the text.
  EXPECT_EQ(raised[0].failed.detail, nullptr);
  EXPECT_EQ(raised[0].failed.detail_len, 0u);
  // Number 8 was never bound, so there is no stream to close.
  EXPECT_EQ(tovrek_stack_stream_closed(stack, 8, 0), TOVREK_STATUS_INVALID_ARGUMENT);
}

// With the diagnostic trace on, lines keep real addresses and still lose
// every credential and key, on datagrams and in the stream capture alike.
TEST_F(SignallingFixture, TheDiagnosticTraceRedactsCredentialsAndKeys) {
  // The trace switch is part of the configuration, so the stack is created again with it. The log
  // callback is registered afterwards because it belongs to the new stack.
  TovrekStackConfig config = testing::stack_test_config(testing::record_signalling_event, &seen);
  config.diagnostic_trace = 1;
  create(config);
  ASSERT_EQ(tovrek_stack_log(stack, TOVREK_LOG_LEVEL_TRACE, testing::record_signalling_line, &seen), TOVREK_STATUS_OK);
  // Each secret sits in a different place: the k= line, the crypto attribute, the ICE password
  // and, below, two authorization headers. A rule that misses one of them shows up by name.
  std::string sdp =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nk=clear:keyk3y\r\n"
      "m=audio 4000 RTP/SAVP 0\r\n"
      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVVsP42cWB6ojPfsKCkgewkyMjA7fQp9CnVubGVz\r\n"
      "a=ice-pwd:icepassw0rdsecret\r\n";
  std::string extra =
      "Authorization: Digest username=\"alice\", realm=\"x\", nonce=\"n\", uri=\"sip:x\", response=\"digestsecret\"\r\n"
      "Proxy-Authorization: Bearer bearertokensecret\r\n"
      "Content-Type: application/sdp\r\n";
  std::string request = options_request("z9hG4bK-trace", extra);
  // "Content-Length: 0" is 17 characters. The new value has to equal the body's size, because on
  // the stream it is what tells where the message ends.
  request.replace(request.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(sdp.size()));
  request += sdp;
  ASSERT_EQ(feed_datagram(request), TOVREK_STATUS_OK) << last_error_text();
  ASSERT_EQ(bind(7, TOVREK_TRANSPORT_TCP, "127.0.0.1:5060", "127.0.0.1:40000"), TOVREK_STATUS_OK);
  ASSERT_EQ(feed_stream(7, request), TOVREK_STATUS_OK) << last_error_text();
  poll();
  size_t traced = 0;
  for (const std::string& line : seen.lines) {
    // Other lines do not carry the request and would fail the checks below for no reason.
    if (line.find("OPTIONS sip:") == std::string::npos) continue;
    ++traced;
    EXPECT_NE(line.find("127.0.0.1"), std::string::npos) << line;
    EXPECT_NE(line.find("REDACTED"), std::string::npos) << line;
    for (const char* secret : {"digestsecret", "bearertokensecret", "WVVsP42cWB6ojPfs", "icepassw0rdsecret", "keyk3y"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
    }
  }
  // One line for the datagram and one for the stream. Without this count the test would pass if
  // nothing had been traced at all.
  EXPECT_EQ(traced, 2u);
}

}  // namespace
}  // namespace tovrek::ffi
