// STUN servers, NAT mappings, TURN streams and the network test through the
// exports, against scripted servers on a virtual clock.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovrek-ffi/tests/support/account_host.hpp"
#include "tovrek-ffi/tests/support/nat_fixture.hpp"

namespace tovrek::ffi::testing {
namespace {

// Plays the host and the STUN and TURN servers against a stack, with time as a plain number that
// the tests move forward themselves. A signalling socket's requests come out of take_transmit()
// and a media socket's out of take_stun(); both give empty bytes once nothing is queued, so a test
// that expects silence first has to take what was queued before. Answers are built from the bytes
// of the request, because they must carry its transaction id. Events reach seen.events through
// poll() and outlive the stack they came from, so a test that counts them over several stacks
// clears the list in between.
constexpr std::string_view kServer = "192.0.2.1:3478";
constexpr std::string_view kMain = "127.0.0.1:5060";
// Not an address the stack is bound to, so the tests can map it as a media socket, which the stack
// refuses for kMain.
constexpr std::string_view kMedia = "127.0.0.1:7000";

// A STUN message has a 20-byte header and starts with two zero bits, so its first byte is below
// 0x40, while SIP text starts with a letter, such as R at 0x52. Without the cast a byte such as
// 0x80 would be negative where char is signed, and would pass.
bool is_stun(const std::string& bytes) { return bytes.size() >= 20 && static_cast<uint8_t>(bytes[0]) < 0x40; }

class NatExports : public NatFixture {};

TEST_F(NatExports, SilentServerIsAskedOnItsScheduleAndTheSocketReportedUnanswered) {
  create();
  std::vector<uint64_t> sent_at;
  uint64_t now = 0;
  // The bound ends the test even if the stack always names another deadline.
  while (now <= 10000) {
    std::optional<uint64_t> next = poll(now);
    for (Handed h = take_transmit(); !h.bytes.empty(); h = take_transmit()) {
      EXPECT_TRUE(is_stun(h.bytes));
      EXPECT_EQ(h.destination, kServer);
      EXPECT_EQ(h.protocol, TOVREK_TRANSPORT_UDP);
      sent_at.push_back(now);
    }
    if (!next) break;
    // The poll returns a wait, not a point in time. At least 1 ms is added so that a wait of zero
    // cannot hold the loop at the same instant.
    now += std::max<uint64_t>(*next, 1);
  }
  // The gaps double: 500, 1000, then 2000 ms.
  EXPECT_EQ(sent_at, (std::vector<uint64_t>{0, 500, 1500, 3500}));
  auto mappings = of_kind(TOVREK_EVENT_KIND_NAT_MAPPING);
  ASSERT_EQ(mappings.size(), 1u);
  EXPECT_EQ(mappings[0].state, TOVREK_NAT_MAPPING_UNANSWERED);
  // The fourth request, sent at 3500, is given another 2000 ms before the socket is reported.
  EXPECT_EQ(mappings[0].at, 5500u);
  EXPECT_EQ(mappings[0].local, kMain);
  EXPECT_EQ(mappings[0].signalling, 1u);
  EXPECT_EQ(mappings[0].mapped, "");
}

TEST_F(NatExports, OnlyTheAskedServersAnswerToTheOutstandingRequestCounts) {
  create();
  poll(0);
  Handed request = take_transmit();
  ASSERT_TRUE(is_stun(request.bytes));
  const SocketAddress public_address = address("203.0.113.5:40000");
  const Bytes answer = binding_success(request.bytes, public_address);
  std::string other_id = request.bytes;
  // Bytes 8 to 19 of a STUN header are the transaction id. Flipping bits in byte 8 changes the id
  // and leaves type, length and cookie valid, so the id is the only thing that can rule the answer
  // out.
  other_id[8] ^= 0x5a;
  // A forged answer from another address is no STUN answer and goes on to SIP, which refuses it.
  EXPECT_NE(receive_datagram(answer, "192.0.2.66:3478", 10), TOVREK_STATUS_OK);
  // From the right server with another transaction id: taken, and nothing learned.
  EXPECT_EQ(receive_datagram(binding_success(other_id, public_address), kServer, 10), TOVREK_STATUS_OK);
  // Neither answer may produce an event, and neither may use up the request: the proper answer at
  // 30 still has to be accepted.
  poll(20);
  EXPECT_TRUE(of_kind(TOVREK_EVENT_KIND_NAT_MAPPING).empty());
  ASSERT_EQ(receive_datagram(answer, kServer, 30), TOVREK_STATUS_OK) << last_error_text();
  poll(30);
  auto mappings = of_kind(TOVREK_EVENT_KIND_NAT_MAPPING);
  ASSERT_EQ(mappings.size(), 1u);
  EXPECT_EQ(mappings[0].state, TOVREK_NAT_MAPPING_LEARNED);
  EXPECT_EQ(mappings[0].local, kMain);
  EXPECT_EQ(mappings[0].mapped, "203.0.113.5:40000");
  EXPECT_EQ(mappings[0].signalling, 1u);
  EXPECT_EQ(mappings[0].transport, TOVREK_TRANSPORT_MAIN);
  // Empty because this is the first address learned for the socket.
  EXPECT_EQ(mappings[0].previous, "");
}

TEST_F(NatExports, MediaSocketKeepsOnlyItsNewestRequestAndReportsItsAnswer) {
  create();
  // The main socket's own request is taken right after this poll, so that a later empty
  // take_transmit() says something about the media socket.
  poll(0);
  (void)take_transmit();
  ASSERT_EQ(map(kMedia), TOVREK_STATUS_OK) << last_error_text();
  ASSERT_EQ(map(kMedia), TOVREK_STATUS_OK);
  // Of the two requests the mapping calls made, only the second is still here.
  Handed request = take_stun();
  ASSERT_TRUE(is_stun(request.bytes));
  EXPECT_EQ(request.source, kMedia);
  EXPECT_EQ(request.destination, kServer);
  EXPECT_EQ(request.protocol, TOVREK_TRANSPORT_UDP);
  EXPECT_EQ(take_stun().bytes, "") << "the first request was replaced";
  EXPECT_EQ(take_transmit().bytes, "") << "a media socket's request never leaves as signalling";
  ASSERT_EQ(receive_stun(binding_success(request.bytes, address("203.0.113.5:41000")), kServer, kMedia, 5),
            TOVREK_STATUS_OK)
      << last_error_text();
  poll(5);
  auto mappings = of_kind(TOVREK_EVENT_KIND_NAT_MAPPING);
  ASSERT_EQ(mappings.size(), 1u);
  EXPECT_EQ(mappings[0].local, kMedia);
  EXPECT_EQ(mappings[0].mapped, "203.0.113.5:41000");
  EXPECT_EQ(mappings[0].signalling, 0u);
  // Zero along with signalling 0: a media socket belongs to no transport, so this must not be read
  // as a transport's number.
  EXPECT_EQ(mappings[0].transport, 0u);
  EXPECT_EQ(mappings[0].accounts, 0u);
}

TEST_F(NatExports, RequestLargerThanTheBufferWaitsForTheNextCallWithRoom) {
  create();
  ASSERT_EQ(map(kMedia), TOVREK_STATUS_OK);
  // Ten bytes cannot hold any STUN message, whose header alone is 20, so the call has to fail
  // whatever the request contains.
  uint8_t small[10];
  char destination[TOVREK_ADDRESS_BYTES];
  TovrekTransmit t = transmit_buffers(small, sizeof small, destination, sizeof destination);
  EXPECT_EQ(tovrek_stack_poll_stun(stack, &t), TOVREK_STATUS_BUFFER_TOO_SMALL);
  // The failed call still reports the full length here, which tells a host how large a buffer to
  // bring.
  const size_t needed = t.len;
  EXPECT_EQ(last_error_text(), "the request is " + std::to_string(needed) +
                                   " bytes and there is room for 10; it is still here, and the next call with room "
                                   "for it takes it");
  EXPECT_EQ(t.destination_len, 0u);
  // The same request comes out with the size announced before, so the failed call did not consume
  // it.
  Handed h = take_stun();
  EXPECT_EQ(h.bytes.size(), needed);
  EXPECT_GE(needed, 20u);
  EXPECT_EQ(h.source, kMedia);
}

TEST_F(NatExports, AnIpv6OnlyListStopsIpv4MappingsAndReportsThoseNeverAnswered) {
  create();
  poll(0);
  Handed main_request = take_transmit();
  // The main socket gets its answer before the list changes. It is therefore not among those never
  // answered, and just the two media sockets are reported later.
  ASSERT_EQ(receive_datagram(binding_success(main_request.bytes, address("203.0.113.5:40000")), kServer, 1),
            TOVREK_STATUS_OK);
  ASSERT_EQ(map(kMedia, 1), TOVREK_STATUS_OK);
  ASSERT_EQ(map("127.0.0.1:7002", 1), TOVREK_STATUS_OK);
  poll(2);
  // Empties the queue, so that the checks after the new list see only what that list causes.
  while (!take_stun().bytes.empty()) {
  }
  // Drops the main socket's learned mapping from the count.
  seen.events.clear();
  // All three sockets are IPv4 and cannot reach an IPv6 server, so with this list there is nobody
  // left for them to ask.
  const std::string v6 = "[2001:db8::1]:3478";
  ASSERT_EQ(tovrek_stack_stun_servers(stack, v6.data(), v6.size(), 3), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(take_stun().bytes, "");
  EXPECT_EQ(take_transmit().bytes, "");
  poll(4);
  auto mappings = of_kind(TOVREK_EVENT_KIND_NAT_MAPPING);
  ASSERT_EQ(mappings.size(), 2u);
  EXPECT_EQ(mappings[0].local, kMedia);
  EXPECT_EQ(mappings[1].local, "127.0.0.1:7002");
  for (const NatSeen& m : mappings) EXPECT_EQ(m.state, TOVREK_NAT_MAPPING_UNANSWERED);
  // Far beyond any retry: a socket already reported must not be reported a second time.
  poll(60000);
  EXPECT_EQ(of_kind(TOVREK_EVENT_KIND_NAT_MAPPING).size(), 2u) << "one report each, once";
}

TEST_F(NatExports, NewListAsksAgainAtOnceAndAStackWithoutStunCanTurnItOn) {
  create(without_stun());
  const std::string empty;
  // Turning STUN off where it was never on is accepted and changes nothing.
  EXPECT_EQ(tovrek_stack_stun_servers(stack, nullptr, 0, 0), TOVREK_STATUS_OK);
  EXPECT_EQ(take_stun().bytes, "");
  // Carries a blank after each comma and a repeated entry, and both are accepted. The first entry
  // is the one asked.
  const std::string list = "192.0.2.7:3478, 192.0.2.8:3478, 192.0.2.7:3478";
  ASSERT_EQ(tovrek_stack_stun_servers(stack, list.data(), list.size(), 0), TOVREK_STATUS_OK) << last_error_text();
  // Taken without a poll in between: the call that sets the list queues the request itself.
  Handed first = take_transmit();
  ASSERT_TRUE(is_stun(first.bytes));
  EXPECT_EQ(first.destination, "192.0.2.7:3478");
  const std::string other = "192.0.2.8:3478";
  ASSERT_EQ(tovrek_stack_stun_servers(stack, other.data(), other.size(), 0), TOVREK_STATUS_OK);
  Handed again = take_transmit();
  ASSERT_TRUE(is_stun(again.bytes));
  EXPECT_EQ(again.destination, other);
  // Turned off again: nothing more is asked.
  EXPECT_EQ(tovrek_stack_stun_servers(stack, empty.data(), 0, 0), TOVREK_STATUS_OK);
  // Past the 500 ms at which an unanswered request would be repeated, so silence here means the
  // pending request was dropped as well.
  poll(1000);
  EXPECT_EQ(take_transmit().bytes, "");
  EXPECT_EQ(map(kMedia, 1000), TOVREK_STATUS_WRONG_STATE);
}

// One refused call. A new stack is built from the options, the call is made on it, and both the
// status and the whole error text are compared. The fixture is passed in as an argument because
// the lambdas capture nothing.
struct RefusalCase {
  const char* name;
  NatStackOptions stack;
  std::function<::TovrekStatus(NatFixture&)> call;
  ::TovrekStatus status;
  std::string text;
};

// Compared word for word, here and in the network test's refusal, so a change of wording in the
// library has to be made here too.
const std::string kNoStun = "this stack asks no STUN server: it was created with nat other than TOVREK_NAT_STUN";

TEST_F(NatExports, RefusalsNameWhatIsWrong) {
  // For the calls that are refused for a reason of TURN's own: without a TURN server on the stack
  // they would not get as far as the texts expected below.
  const NatStackOptions tcp_turn = with_turn(TOVREK_TRANSPORT_TCP);
  const std::vector<RefusalCase> cases = {
      {"map without STUN", without_stun(), [](NatFixture& f) { return f.map(kMedia); }, TOVREK_STATUS_WRONG_STATE,
       kNoStun},
      {"unmap without STUN", without_stun(), [](NatFixture& f) { return f.unmap(kMedia); },
       TOVREK_STATUS_WRONG_STATE, kNoStun},
      {"map the main socket", {}, [](NatFixture& f) { return f.map(kMain); }, TOVREK_STATUS_INVALID_ARGUMENT,
       "127.0.0.1:5060 is a signalling socket of this stack's, and is already kept mapped for as long as it is bound"},
      {"unmap the main socket", {}, [](NatFixture& f) { return f.unmap(kMain); }, TOVREK_STATUS_INVALID_ARGUMENT,
       "127.0.0.1:5060 is a signalling socket of this stack's, and is kept mapped for as long as it is bound"},
      {"map by name", {}, [](NatFixture& f) { return f.map("media.example:7000"); }, TOVREK_STATUS_INVALID_ARGUMENT,
       "local is \"media.example:7000\", which is not an address and a port"},
      {"empty list on a TURN stack", tcp_turn,
       [](NatFixture& f) { return tovrek_stack_stun_servers(f.stack, nullptr, 0, 0); },
       TOVREK_STATUS_INVALID_ARGUMENT,
       "this stack has a TURN server, and its relays are made on the media sockets STUN names: a stack that relays "
       "keeps asking STUN"},
      {"a list entry by name", {},
       [](NatFixture& f) {
         // The first entry is valid and the second is a name. The text calls it entry 1, so
         // entries are counted from zero.
         const std::string list = "192.0.2.1:3478,stun.example:3478";
         return tovrek_stack_stun_servers(f.stack, list.data(), list.size(), 0);
       },
       TOVREK_STATUS_INVALID_ARGUMENT,
       "servers entry 1 is \"stun.example:3478\", which is not an address and a port; the list is host:port "
       "addresses separated by commas, and resolving a name is the application's"},
      {"STUN from a stranger", {},
       [](NatFixture& f) { return f.receive_stun(Bytes(20, 0), "198.51.100.1:3478", kMedia, 0); },
       TOVREK_STATUS_INVALID_ARGUMENT,
       "not an answer from the STUN or TURN server this stack asks, for a socket it asked about, nor anything the "
       "call on that socket takes: from 198.51.100.1:3478, on 127.0.0.1:7000"},
      {"STUN without STUN", without_stun(),
       [](NatFixture& f) { return f.receive_stun(Bytes(20, 0), "198.51.100.1:3478", kMedia, 0); },
       TOVREK_STATUS_WRONG_STATE, kNoStun},
      {"STUN with no socket", {},
       [](NatFixture& f) { return f.receive_stun(Bytes(20, 0), kServer, "", 0); }, TOVREK_STATUS_INVALID_ARGUMENT,
       "to names the socket the datagram arrived on, and a media socket has no default"},
      {"STUN of 65536 bytes", {},
       [](NatFixture& f) { return f.receive_stun(Bytes(65536, 0), kServer, kMedia, 0); },
       TOVREK_STATUS_INVALID_ARGUMENT, "data says it is 65536 bytes, and a datagram is 1 to 65535"},
      {"connected without asking", tcp_turn,
       [](NatFixture& f) { return tovrek_stack_turn_connected(f.stack, kMedia.data(), kMedia.size(), 0); },
       TOVREK_STATUS_INVALID_ARGUMENT,
       "no connection to the TURN server was asked for 127.0.0.1:7000: TOVREK_EVENT_KIND_TURN_STREAM says which, and "
       "only on a stack whose turn_transport is TCP or TLS"},
      {"bytes on no connection", tcp_turn,
       [](NatFixture& f) {
         // One byte is enough, since the refusal is about the missing connection and not about
         // what arrived.
         const uint8_t byte = 0;
         return tovrek_stack_turn_receive(f.stack, kMedia.data(), kMedia.size(), &byte, 1, 0);
       },
       TOVREK_STATUS_INVALID_ARGUMENT,
       "127.0.0.1:7000 has no open connection to the TURN server: none was asked for, it was never said to be "
       "connected, or it has closed"},
      {"TURN without STUN", without_stun(),
       [](NatFixture& f) { return tovrek_stack_turn_closed(f.stack, kMedia.data(), kMedia.size(), 0); },
       TOVREK_STATUS_WRONG_STATE, kNoStun},
      {"poll_stun with a short address buffer", {},
       [](NatFixture& f) {
         uint8_t data[64];
         // One byte short of the 64 an address buffer needs, which pins the limit exactly.
         char small[63];
         TovrekTransmit t = transmit_buffers(data, sizeof data, small, sizeof small);
         return tovrek_stack_poll_stun(f.stack, &t);
       },
       TOVREK_STATUS_BUFFER_TOO_SMALL, "an address buffer is at least 64 bytes and destination has room for 63"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new stack for each case, so that no mapping or server list carries over from the case
    // before.
    create(c.stack);
    EXPECT_EQ(c.call(*this), c.status);
    EXPECT_EQ(last_error_text(), c.text);
  }
}

TEST_F(NatExports, UnmappedSocketIsNeverAskedAgainAndUnmappingTwiceSucceeds) {
  create();
  ASSERT_EQ(map(kMedia), TOVREK_STATUS_OK);
  // Has to come before the request is taken, as the point is that a queued request is withdrawn.
  ASSERT_EQ(unmap(kMedia), TOVREK_STATUS_OK);
  EXPECT_EQ(take_stun().bytes, "") << "a routed request not yet handed out is never sent";
  EXPECT_EQ(unmap(kMedia), TOVREK_STATUS_OK);
  // This socket was never mapped at all, and unmapping it succeeds just the same.
  EXPECT_EQ(unmap("127.0.0.1:7999"), TOVREK_STATUS_OK);
}

TEST_F(NatExports, BindingATransportToAnotherSocketMovesItsMapping) {
  create();
  // Queues the main socket's request, which is then taken out of the way so that the next one can
  // only come from the new binding.
  poll(0);
  (void)take_transmit();
  const std::string second = "127.0.0.1:5062";
  ASSERT_EQ(tovrek_stack_transport_bind(stack, 3, TOVREK_TRANSPORT_UDP, second.data(), second.size(), nullptr, 0, 0,
                                        nullptr),
            TOVREK_STATUS_OK)
      << last_error_text();
  // Binding alone queues the request, with no poll, and the request carries the number the
  // transport was bound under.
  Handed request = take_transmit();
  ASSERT_TRUE(is_stun(request.bytes));
  EXPECT_EQ(request.transport, 3u);
  EXPECT_EQ(map(second), TOVREK_STATUS_INVALID_ARGUMENT) << "now a signalling socket";
  // Over TCP the socket stops being mapped and nothing is asked.
  ASSERT_EQ(tovrek_stack_transport_bind(stack, 3, TOVREK_TRANSPORT_TCP, second.data(), second.size(), nullptr, 0, 0,
                                        nullptr),
            TOVREK_STATUS_INVALID_ARGUMENT)
      << "a transport keeps its protocol";
  // Transport 3 has just refused to change its protocol, so TCP is tried at the same address under
  // a number not used before.
  ASSERT_EQ(tovrek_stack_transport_bind(stack, 4, TOVREK_TRANSPORT_TCP, second.data(), second.size(), nullptr, 0, 0,
                                        nullptr),
            TOVREK_STATUS_OK)
      << last_error_text();
  // A STUN request here would mean that the TCP binding was being mapped.
  EXPECT_EQ(take_transmit().bytes, "");
}

TEST_F(NatExports, TurnOverTcpAsksForOneConnectionAndGivesUpOnBrokenFraming) {
  struct FramingCase {
    const char* name;
    Bytes bytes;
    std::string carried;
  };
  // A header that is right in everything but its length: type 0x0001 is a Binding request, and the
  // length in bytes 2 and 3 is 6. STUN pads its attributes to four bytes, so no valid message has
  // that length.
  Bytes header(20, 0);
  header[0] = 0x00;
  header[1] = 0x01;
  header[3] = 6;  // length 6
  // The first case already fails at its first byte. A TURN stream carries STUN messages, whose top
  // two bits are 00, and channel data, whose top bits are 01; 0x80 has 10 and is neither.
  const std::vector<FramingCase> cases = {
      {"first byte 0x80", Bytes{0x80, 0, 0, 0}, "a frame starting with 0x80"},
      {"length not a multiple of four", header, "length 6 is not a multiple of four"},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case counts its own stream events, so those of the case before must go.
    seen.events.clear();
    create(with_turn(TOVREK_TRANSPORT_TCP));
    ASSERT_EQ(map(kMedia), TOVREK_STATUS_OK);
    ASSERT_EQ(map(kMedia), TOVREK_STATUS_OK);
    poll(0);
    auto streams = of_kind(TOVREK_EVENT_KIND_TURN_STREAM);
    ASSERT_EQ(streams.size(), 1u) << "mapping twice asks once";
    EXPECT_EQ(streams[0].state, TOVREK_TURN_STREAM_OPEN);
    EXPECT_EQ(streams[0].protocol, TOVREK_TRANSPORT_TCP);
    EXPECT_EQ(streams[0].local, kMedia);
    EXPECT_EQ(streams[0].server, "192.0.2.9:3478");
    ASSERT_EQ(tovrek_stack_turn_connected(stack, kMedia.data(), kMedia.size(), 0), TOVREK_STATUS_OK);
    // The wish for a connection was used up by the first call, so saying it again is refused.
    EXPECT_EQ(tovrek_stack_turn_connected(stack, kMedia.data(), kMedia.size(), 0), TOVREK_STATUS_INVALID_ARGUMENT);
    Handed first = take_stun();  // the mapping's Binding request over UDP
    EXPECT_EQ(first.protocol, TOVREK_TRANSPORT_UDP);
    // Comes after the Binding request and leaves over the connection, from the media socket and to
    // the TURN server rather than the STUN server.
    Handed allocate = take_stun();
    EXPECT_EQ(allocate.protocol, TOVREK_TRANSPORT_TCP);
    EXPECT_EQ(allocate.source, kMedia);
    EXPECT_EQ(allocate.destination, "192.0.2.9:3478");
    EXPECT_EQ(tovrek_stack_turn_receive(stack, kMedia.data(), kMedia.size(), c.bytes.data(), c.bytes.size(), 1),
              TOVREK_STATUS_STREAM_BROKEN);
    EXPECT_EQ(last_error_text(), "the connection from 127.0.0.1:7000 to the TURN server carried " + c.carried +
                                     ", and no TURN message starts that way: close it; its relay is lost");
    const uint8_t more = 0;
    // Once the framing is broken the stack no longer knows the connection: further bytes are
    // refused as belonging to none, and not reported as broken again.
    EXPECT_EQ(tovrek_stack_turn_receive(stack, kMedia.data(), kMedia.size(), &more, 1, 2),
              TOVREK_STATUS_INVALID_ARGUMENT);
  }
}

TEST_F(NatExports, ConnectionThatNeverOpenedIsReportedAsAFailedRelay) {
  create(with_turn(TOVREK_TRANSPORT_TLS));
  ASSERT_EQ(map(kMedia), TOVREK_STATUS_OK);
  // Closed without ever having been reported connected, which is how a host says that its attempt
  // to connect failed.
  ASSERT_EQ(tovrek_stack_turn_closed(stack, kMedia.data(), kMedia.size(), 0), TOVREK_STATUS_OK);
  EXPECT_EQ(tovrek_stack_turn_closed(stack, "127.0.0.1:7999", 14, 0), TOVREK_STATUS_OK) << "unknown: nothing";
  poll(0);
  auto relays = of_kind(TOVREK_EVENT_KIND_NAT_RELAY);
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0].state, TOVREK_NAT_RELAY_FAILED);
  // No server answered, so there is no error code to pass on and the reason text alone explains
  // the failure.
  EXPECT_EQ(relays[0].code, 0u);
  EXPECT_EQ(relays[0].local, kMedia);
  EXPECT_EQ(relays[0].reason, "the connection to the server closed");
  EXPECT_EQ(of_kind(TOVREK_EVENT_KIND_TURN_STREAM).at(0).protocol, TOVREK_TRANSPORT_TLS);
}

TEST_F(NatExports, TurnPasswordShowsInNoEventLogOrStateText) {
  // An unusual word, so that finding it anywhere can only mean the password was written out.
  create(with_turn(TOVREK_TRANSPORT_UDP, "pa55-word-xyz"));
  ASSERT_EQ(map(kMedia), TOVREK_STATUS_OK);
  uint64_t now = 0;
  // Follows the stack's own deadlines, for at most 40 polls, which is enough for the relay to
  // fail.
  for (int i = 0; i < 40; ++i) {
    std::optional<uint64_t> next = poll(now);
    // Requests are taken and thrown away, which makes every server silent.
    while (!take_stun().bytes.empty()) {
    }
    if (!next) break;
    now += std::max<uint64_t>(*next, 1);
  }
  // Shows that the failure path was really taken. Without it the searches below could pass because
  // nothing had been written yet.
  ASSERT_FALSE(of_kind(TOVREK_EVENT_KIND_NAT_RELAY).empty()) << "the silent server's relay failed";
  size_t needed = 0;
  // The first call passes no buffer and only asks for the size; the second fills a string of that
  // size.
  tovrek_stack_state_text(stack, nullptr, 0, &needed);
  std::string state(needed, '\0');
  ASSERT_EQ(tovrek_stack_state_text(stack, state.data(), state.size(), nullptr), TOVREK_STATUS_OK);
  EXPECT_EQ(state.find("pa55-word-xyz"), std::string::npos);
  for (const std::string& line : seen.log) EXPECT_EQ(line.find("pa55-word-xyz"), std::string::npos) << line;
  for (const NatSeen& e : seen.events) EXPECT_EQ(e.reason.find("pa55-word-xyz"), std::string::npos);
}

TEST_F(NatExports, NetworkTestOfNothingEndsAtTheNextPollAndTestsAreNumberedInTurn) {
  create(without_stun());
  TovrekNetworkTestConfig config{};
  config.size = sizeof config;
  // Starts at 99 so that a number 0 written by the call can be told from one never written.
  uint32_t first = 99, second = 99;
  ASSERT_EQ(tovrek_stack_network_test(stack, &config, 0, &first), TOVREK_STATUS_OK) << last_error_text();
  ASSERT_EQ(tovrek_stack_network_test(stack, &config, 0, &second), TOVREK_STATUS_OK);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 1u);
  poll(0);
  auto tests = of_kind(TOVREK_EVENT_KIND_NETWORK_TEST);
  ASSERT_EQ(tests.size(), 2u);
  for (const NatSeen& t : tests) {
    // With no account, probe socket or TURN server there is nothing to test, so each part and the
    // verdict stay at zero.
    EXPECT_EQ(t.test.verdict, 0u);
    EXPECT_EQ(t.test.stun, 0u);
    EXPECT_EQ(t.test.turn, 0u);
    EXPECT_EQ(t.test.server, 0u);
    EXPECT_EQ(t.test.echo, 0u);
    EXPECT_EQ(t.local, "");
  }
  EXPECT_EQ(tests[1].test.test, 1u);
  // A probe socket needs STUN: refused, and nothing is mapped.
  config.probe_socket = kMedia.data();
  config.probe_socket_len = kMedia.size();
  EXPECT_EQ(tovrek_stack_network_test(stack, &config, 0, &first), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), kNoStun);
  // The config still names the probe socket that was refused a moment ago with the wrong-state
  // status. Getting invalid-argument instead shows that the missing output is noticed first.
  EXPECT_EQ(tovrek_stack_network_test(stack, &config, 0, nullptr), TOVREK_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(last_error_text(), "out_test is null");
}

TEST_F(NatExports, ProbeSocketTestReportsTheMappingAndItsKindOfTranslation) {
  struct KindCase {
    const char* mapped;
    uint32_t nat;
  };
  const std::vector<KindCase> cases = {{"127.0.0.1:7100", TOVREK_NAT_KIND_NONE},
                                       {"203.0.113.5:7100", TOVREK_NAT_KIND_ADDRESS},
                                       {"203.0.113.5:41000", TOVREK_NAT_KIND_ADDRESS_AND_PORT}};
  const std::string probe = "127.0.0.1:7100";
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.mapped);
    seen.events.clear();
    create();
    TovrekNetworkTestConfig config{};
    config.size = sizeof config;
    config.probe_socket = probe.data();
    config.probe_socket_len = probe.size();
    uint32_t number = 0;
    ASSERT_EQ(tovrek_stack_network_test(stack, &config, 0, &number), TOVREK_STATUS_OK) << last_error_text();
    Handed request = take_stun();
    // The rest of the case answers this request, so it must be the probe socket's own.
    ASSERT_EQ(request.source, probe);
    // Polled once before the answer arrives, to show that the test waits for the mapping instead
    // of ending early as a test of nothing does.
    poll(0);
    EXPECT_TRUE(of_kind(TOVREK_EVENT_KIND_NETWORK_TEST).empty()) << "the mapping is pending";
    ASSERT_EQ(receive_stun(binding_success(request.bytes, address(c.mapped)), kServer, probe, 40), TOVREK_STATUS_OK);
    poll(40);
    auto tests = of_kind(TOVREK_EVENT_KIND_NETWORK_TEST);
    ASSERT_EQ(tests.size(), 1u);
    EXPECT_EQ(tests[0].test.stun, 1u);
    EXPECT_EQ(tests[0].test.nat, c.nat);
    EXPECT_EQ(tests[0].test.verdict, 1u);
    EXPECT_EQ(tests[0].local, probe);
    EXPECT_EQ(tests[0].mapped, c.mapped);
    EXPECT_EQ(map(probe), TOVREK_STATUS_OK) << "the test let its socket go";
  }
}

TEST_F(NatExports, RefusedServerProbeStartsNoTestAndLetsTheProbeSocketGo) {
  create();
  AccountTexts texts;
  // Its server is a name no lookup has answered yet.
  TovrekAccountConfig account_config = alice_on_example_com(texts, "");
  // A name in place of an address. No DNS answer is fed in, so the account has no server address
  // that a probe could go to.
  ACCOUNT_TEXT(texts, account_config, server_uri, "sip:registrar.test");
  TovrekHandle account = TOVREK_HANDLE_NONE;
  ASSERT_EQ(tovrek_account_add(stack, &account_config, &account), TOVREK_STATUS_OK) << last_error_text();
  const std::string probe = "127.0.0.1:7100";
  TovrekNetworkTestConfig config{};
  config.size = sizeof config;
  config.account = account;
  config.probe_socket = probe.data();
  config.probe_socket_len = probe.size();
  uint32_t number = 99;
  EXPECT_EQ(tovrek_stack_network_test(stack, &config, 0, &number), TOVREK_STATUS_WRONG_STATE);
  EXPECT_EQ(last_error_text(), "the account's server has not been located yet: no DNS answer has named an address");
  // The refused call left the caller's variable alone; a written value would have replaced 99.
  EXPECT_EQ(number, 99u);
  EXPECT_EQ(take_stun().bytes, "") << "the probe socket's mapping request went with the test";
  // The same config without the account, so the account was the only thing in the way.
  config.account = TOVREK_HANDLE_NONE;
  ASSERT_EQ(tovrek_stack_network_test(stack, &config, 0, &number), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(number, 0u) << "the refused test took no number";
  // This time the mapping request is there, which shows the probe socket could be taken up again
  // after the refusal.
  EXPECT_EQ(take_stun().source, probe);
}

TEST_F(NatExports, NetworkTestTimeoutZeroMeansThirtySeconds) {
  create(with_turn(TOVREK_TRANSPORT_TCP));
  const std::string probe = "127.0.0.1:7100";
  TovrekNetworkTestConfig config{};
  config.size = sizeof config;
  config.probe_socket = probe.data();
  config.probe_socket_len = probe.size();
  uint32_t number = 0;
  ASSERT_EQ(tovrek_stack_network_test(stack, &config, 1000, &number), TOVREK_STATUS_OK) << last_error_text();
  // Starts at 1000 and not at 0, so that a limit counted from the clock's zero would show up as
  // 30000 instead of 31000.
  uint64_t now = 1000;
  while (of_kind(TOVREK_EVENT_KIND_NETWORK_TEST).empty() && now < 100000) {
    std::optional<uint64_t> next = poll(now);
    // Both queues are emptied and nothing is answered, nor is the TURN connection ever reported
    // open.
    while (!take_stun().bytes.empty()) {
    }
    while (!take_transmit().bytes.empty()) {
    }
    // While the test runs there must always be a next deadline; without one the clock could not be
    // moved on and the test would never end.
    ASSERT_TRUE(next);
    now += std::max<uint64_t>(*next, 1);
  }
  auto tests = of_kind(TOVREK_EVENT_KIND_NETWORK_TEST);
  ASSERT_EQ(tests.size(), 1u);
  // 1000 plus 30 s. An unanswered STUN request gives up much sooner, after 5500 ms in the schedule
  // test, so what keeps this test waiting is the connection.
  EXPECT_EQ(tests[0].at, 31000u);
  EXPECT_EQ(tests[0].test.stun, 2u);
  EXPECT_EQ(tests[0].test.turn, 2u) << "the connection was never opened";
  EXPECT_EQ(tests[0].test.turn_protocol, TOVREK_TRANSPORT_TCP);
  // A failed test gives 2, where the answered probe above gives 1 and a test of nothing gives 0.
  EXPECT_EQ(tests[0].test.verdict, 2u);
}

}  // namespace
}  // namespace tovrek::ffi::testing
