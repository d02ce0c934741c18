// The sending half: packet timing, the byte-order mark and marker bit, the
// characters-per-second budget, redundancy generations and their end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovrek-rtp/text/text_stream.hpp"
#include "tovrek-rtp/wire.hpp"

namespace tovrek::rtp {
namespace {

Duration text_ms(uint64_t v) { return Duration::from_millis(v); }

// The 0 goes unused because cps_given is false, so the default rate applies. Redundant packets get
// payload type 100, plain ones 98.
TextSettings settings(bool redundancy) {
  TextSettings s = TextSettings::for_call(false, 0, redundancy, 100, 98);
  return s;
}

// Streams made here start at sequence 1000, with timestamp 5000 standing for time zero. Expected
// values below are these bases plus the packets sent or the milliseconds passed.
TextStream make(bool redundancy) {
  auto stream = TextStream::create(settings(redundancy), 0x01020304, 1000, 5000);
  EXPECT_TRUE(stream);
  return std::move(*stream);
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(TextStream, FirstPacketCarriesByteOrderMarkAndMarker) {
  TextStream s = make(false);
  ASSERT_TRUE(s.queue("hi"));
  // Nothing has been sent yet, so there is no interval to wait out and the text is due at once.
  EXPECT_EQ(s.next_deadline(), Duration::zero());
  auto p = s.poll_transmit(text_ms(40));
  ASSERT_TRUE(p);
  EXPECT_EQ(text_of(p->payload), "\xEF\xBB\xBFhi");
  EXPECT_TRUE(p->marker);
  EXPECT_EQ(p->payload_type, 98);
  EXPECT_EQ(p->sequence, 1000);
  // The timestamp advances one tick per millisecond: 5000 + 40.
  EXPECT_EQ(p->timestamp, 5040u);
  EXPECT_EQ(p->ssrc, 0x01020304u);

  Bytes wire = TextStream::write_packet(*p);
  auto header = parse_rtp_header(wire);
  ASSERT_TRUE(header);
  EXPECT_TRUE(header->marker);
  EXPECT_EQ(header->payload_type, 98);
  EXPECT_EQ(wire.size(), 12u + 5u);
  EXPECT_EQ(wire[0], 0x80);
  // The marker is the top bit of the second byte, above the 7-bit payload type.
  EXPECT_EQ(wire[1], 0x80 | 98);

  // Next text within the interval waits; at the interval it leaves unmarked.
  ASSERT_TRUE(s.queue("a"));
  EXPECT_FALSE(s.poll_transmit(text_ms(339)));
  // The interval runs from the last send: 40 + 300 = 340.
  EXPECT_EQ(s.next_deadline(), text_ms(340));
  auto q = s.poll_transmit(text_ms(340));
  ASSERT_TRUE(q);
  EXPECT_EQ(text_of(q->payload), "a");  // the mark is sent once
  EXPECT_FALSE(q->marker);
  EXPECT_EQ(q->sequence, 1001);

  // After 600 ms without a packet an idle period has ended: marker again.
  ASSERT_TRUE(s.queue("b"));
  // 340 + 600 = 940: exactly two 300 ms intervals since the last packet already count as idle.
  auto r = s.poll_transmit(text_ms(940));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->marker);
  EXPECT_EQ(r->timestamp, 5940u);
  EXPECT_FALSE(s.next_deadline());
}

TEST(TextStream, MarkerNotSetJustUnderTwoIntervals) {
  TextStream s = make(false);
  ASSERT_TRUE(s.queue("a"));
  ASSERT_TRUE(s.poll_transmit(text_ms(0)));
  ASSERT_TRUE(s.queue("b"));
  auto p = s.poll_transmit(text_ms(599));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->marker);
}

TEST(TextStream, BudgetSplitsTwentyCharactersAndRedundancyRepeatsTwice) {
  TextStream s = make(true);
  ASSERT_TRUE(s.queue("abcdefghijklmnopqrst"));
  std::vector<TextPacket> sent;
  // The 10 ms step lands on every multiple of 300, and running on to 3000 lets a sixth packet show
  // up in the count.
  for (uint64_t t = 0; t <= 3000; t += 10)
    if (auto p = s.poll_transmit(text_ms(t))) sent.push_back(*p);
  // Twenty characters leave as 9 + 9 + 2, then two packets only repeat. The byte-order mark costs
  // no budget: the first packet holds 9 characters besides it.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].timestamp, 5000u);
  EXPECT_EQ(sent[1].timestamp, 5300u);
  EXPECT_EQ(sent[2].timestamp, 5600u);
  EXPECT_EQ(sent[3].timestamp, 5900u);
  EXPECT_EQ(sent[4].timestamp, 6200u);
  // The red payload type is used even for the first packet, which has no redundant block.
  for (const auto& p : sent) EXPECT_EQ(p.payload_type, 100);

  // First: no history, primary header byte then BOM and 9 characters.
  EXPECT_EQ(text_of(sent[0].payload), "\x62\xEF\xBB\xBF" "abcdefghi");
  // Second: one redundant block (12 bytes, offset 300) then 9 characters.
  const std::string second = text_of(sent[1].payload);
  // 0xE2 is 98 with the follow bit set. The next 24 bits are a 14-bit offset and a 10-bit length:
  // 300 << 10 | 12 = 0x04B00C. 0x62 is 98 with the follow bit clear, which ends the headers.
  EXPECT_EQ(second.substr(0, 5), std::string("\xE2\x04\xB0\x0C\x62", 5));
  // The literals are split because a hex escape swallows every hex digit after it, and "a" to "f"
  // are hex digits.
  EXPECT_EQ(second.substr(5), "\xEF\xBB\xBF" "abcdefghi" "jklmnopqr");
  // Third: two generations, offsets 600 and 300.
  const std::string third = text_of(sent[2].payload);
  // The oldest generation comes first: 600 << 10 | 12 = 0x09600C, then 300 << 10 | 9 = 0x04B009.
  EXPECT_EQ(third.substr(0, 9), std::string("\xE2\x09\x60\x0C\xE2\x04\xB0\x09\x62", 9));
  EXPECT_EQ(third.substr(9), "\xEF\xBB\xBF" "abcdefghi" "jklmnopqr" "st");
  // Two empty primaries still carry the last text, then the stream goes quiet.
  const std::string fourth = text_of(sent[3].payload);
  // The history has moved on by one packet: "abcdefghi" is gone, and "st" is now the 300 ms
  // generation.
  EXPECT_EQ(fourth, std::string("\xE2\x09\x60\x09\xE2\x04\xB0\x02\x62", 9) + "jklmnopqr" "st");
  const std::string fifth = text_of(sent[4].payload);
  // The empty primary of the fourth packet has become a generation of length 0. The explicit size
  // 9 matters here, since the zero byte would otherwise end the string early.
  EXPECT_EQ(fifth, std::string("\xE2\x09\x60\x02\xE2\x04\xB0\x00\x62", 9) + "st");
  EXPECT_FALSE(sent[3].marker);
  EXPECT_FALSE(s.next_deadline());
}

TEST(TextStream, WithoutRedundancyNothingFollowsTheLastText) {
  TextStream s = make(false);
  ASSERT_TRUE(s.queue("abcdefghijklmnopqrst"));
  std::vector<std::string> sent;
  for (uint64_t t = 0; t <= 3000; t += 10)
    if (auto p = s.poll_transmit(text_ms(t))) sent.push_back(text_of(p->payload));
  EXPECT_EQ(sent, (std::vector<std::string>{"\xEF\xBB\xBF" "abcdefghi", "jklmnopqr", "st"}));
}

TEST(TextStream, BudgetRefillsAfterIdleButNotBeyondOneInterval) {
  TextStream s = make(false);
  ASSERT_TRUE(s.queue("x"));
  ASSERT_TRUE(s.poll_transmit(text_ms(0)));
  // Ten seconds idle: the budget is capped at 9 characters.
  ASSERT_TRUE(s.queue(std::string(30, 'y')));
  // The mark already left with "x", so 9 bytes are 9 characters. An uncapped budget would have
  // released all 30.
  auto p = s.poll_transmit(text_ms(10000));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->payload.size(), 9u);
}

TEST(TextStream, UnlimitedSendsEverythingWithin1023Bytes) {
  TextSettings st = settings(false);
  st.cps_limit = false;
  // Without the mark, the byte count below is made of text alone.
  st.send_bom = false;
  auto s = TextStream::create(st, 1, 2, 3);
  ASSERT_TRUE(s);
  // 400 three-byte characters: 341 fit in 1023 bytes, the rest wait.
  std::string text;
  for (int i = 0; i < 400; ++i) text += "\xE2\x82\xAC";
  ASSERT_TRUE(s->queue(text));
  auto p = s->poll_transmit(text_ms(0));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->payload.size(), 1023u);
  // The queue is counted in characters, not bytes: 400 - 341 = 59. A character is never split to
  // fill a packet.
  EXPECT_EQ(s->queued(), 59u);
}

TEST(TextStream, LineEndsBecomeLineSeparatorAcrossCalls) {
  TextSettings st = settings(false);
  st.send_bom = false;
  auto s = TextStream::create(st, 1, 2, 3);
  ASSERT_TRUE(s);
  // The CR ends one call and its LF opens the next, so the stream must remember the CR to make one
  // separator of the pair.
  ASSERT_TRUE(s->queue("a\r"));
  ASSERT_TRUE(s->queue("\nb\n\r\r\n"));
  auto p = s->poll_transmit(text_ms(0));
  ASSERT_TRUE(p);
  // After "b" come LF, CR and CR LF, three line ends and so three separators. Each is U+2028,
  // three bytes in UTF-8.
  EXPECT_EQ(text_of(p->payload), "a\xE2\x80\xA8" "b\xE2\x80\xA8\xE2\x80\xA8\xE2\x80\xA8");
}

TEST(TextStream, TextThatDoesNotFitIsRefusedWhole) {
  TextSettings st = settings(false);
  st.queue_limit = 5;
  auto s = TextStream::create(st, 1, 2, 3);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->queue("abc"));
  // Three characters are free of the 5 only before "abc"; now 2 are left and "def" needs 3. No
  // part of it may be queued, which the count of 3 below confirms.
  auto refused = s->queue("def");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (TextError{TextError::Kind::TextBufferFull, 2}));
  EXPECT_EQ(to_string(refused.error()), "the text does not fit: there is room for 2 more characters unsent");
  EXPECT_EQ(s->queued(), 3u);
  // Text that fills the queue exactly is accepted.
  EXPECT_TRUE(s->queue("de"));
  EXPECT_EQ(to_string(TextError{}), "the call negotiated no real-time text stream");
}

TEST(TextStream, SettingsChecks) {
  using K = TextSettingsError::Kind;
  // Lambdas without captures convert to the plain function pointer, so each case can carry its own
  // change.
  struct Case {
    void (*change)(TextSettings&);
    K kind;
    uint64_t value;
    const char* text;
  };
  const Case cases[] = {
      {[](TextSettings& s) { s.t140_payload_type = 128; }, K::T140PayloadType, 128,
       "the t140 payload type 128 is above 127"},
      {[](TextSettings& s) { s.interval = text_ms(99); }, K::Interval, 99,
       "the text buffering interval of 99 ms is under 100 ms"},
      {[](TextSettings& s) { s.red_payload_type = 200; }, K::RedPayloadType, 200,
       "the red payload type 200 is above 127"},
      {[](TextSettings& s) { s.red_payload_type = 98; }, K::SamePayloadTypes, 98,
       "the red and t140 payload types are both 98"},
      {[](TextSettings& s) { s.interval = text_ms(8192); }, K::RedundancyReach, 16384,
       "the text redundancy reaches back 16384 ms, beyond the 16383 ms of a redundant block's timestamp offset"},
      {[](TextSettings& s) { s.cps = 0; }, K::ZeroCps, 0, "the characters-per-second limit is 0"},
  };
  // Each case breaks one setting of an otherwise valid redundant set, so the reported kind can
  // come from that change alone.
  for (const Case& c : cases) {
    TextSettings s = settings(true);
    c.change(s);
    auto checked = s.check();
    ASSERT_FALSE(checked) << c.text;
    EXPECT_EQ(checked.error(), (TextSettingsError{c.kind, c.value}));
    EXPECT_EQ(to_string(checked.error()), c.text);
    // Creation must refuse what check() refuses, so a stream cannot start with such settings.
    EXPECT_FALSE(TextStream::create(s, 1, 2, 3));
  }
  TextSettings edge = settings(true);
  edge.interval = text_ms(8191);  // 16382 ms of reach
  EXPECT_TRUE(edge.check());
  TextSettings plain = settings(false);
  plain.red_payload_type = 98;  // not used without redundancy
  EXPECT_TRUE(plain.check());
}

TEST(TextStream, ReconfigureCutsHistoryAndRepeats) {
  TextStream s = make(true);
  ASSERT_TRUE(s.queue("ab"));
  ASSERT_TRUE(s.poll_transmit(text_ms(0)));
  ASSERT_TRUE(s.queue("cd"));
  ASSERT_TRUE(s.poll_transmit(text_ms(300)));
  // The packet at 300 ms carried new text, so both generations of repeats are owed again.
  EXPECT_EQ(s.repeats_pending(), 2);
  TextSettings one = settings(true);
  one.generations = 1;
  one.cps = 10;
  ASSERT_TRUE(s.reconfigure(one));
  // With one generation, the repeats still owed are cut from 2 to 1.
  EXPECT_EQ(s.repeats_pending(), 1);
  // The budget is held to the new rate's cap: 10 characters per second x 300 ms = 3000. Credit
  // gathered at the old rate must not survive above it.
  EXPECT_LE(s.budget(), 3000u);
  auto p = s.poll_transmit(text_ms(600));
  ASSERT_TRUE(p);
  // One redundant block, "cd", and an empty primary.
  EXPECT_EQ(text_of(p->payload), std::string("\xE2\x04\xB0\x02\x62", 5) + "cd");
  // The single repeat is spent, so the stream stays silent.
  EXPECT_FALSE(s.poll_transmit(text_ms(900)));

  TextSettings bad = settings(true);
  bad.interval = text_ms(10);
  EXPECT_FALSE(s.reconfigure(bad));
  // A refused reconfigure leaves the running settings as they were.
  EXPECT_EQ(s.settings().generations, 1);
}

}  // namespace
}  // namespace tovrek::rtp
