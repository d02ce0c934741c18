// The receiving half: redundancy recovery, reordering, gaps waited out and
// marked, resynchronisation, and the T.140 interpreter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovrek-rtp/text/text_receiver.hpp"
#include "tovrek-rtp/text/text_stream.hpp"

namespace tovrek::rtp {
namespace {

Duration ms(uint64_t v) { return Duration::from_millis(v); }

TextReceiverConfig receiver_config(bool redundancy) {
  TextReceiverConfig c;
  c.redundancy = redundancy;
  c.red_payload_type = 100;
  c.t140_payload_type = 98;
  return c;
}

// Characters as text with the marks spelt out, for readable expectations.
std::string drain(TextReceiver& r) {
  std::string out;
  while (auto c = r.poll_char()) {
    switch (*c) {
      case kTextBackspace: out += "<BS>"; break;
      case kTextNewLine: out += "<NL>"; break;
      case kTextBell: out += "<BEL>"; break;
      case kTextLost: out += "<LOST>"; break;
      default: append_utf8(out, *c); break;
    }
  }
  return out;
}

struct Wire {
  Bytes bytes;
  RtpHeader header() const {
    auto h = parse_rtp_header(bytes);
    EXPECT_TRUE(h);
    return *h;
  }
};

Wire t140(uint16_t sequence, std::string_view text, uint8_t pt = 98) {
  TextPacket p;
  p.payload.assign(text.begin(), text.end());
  p.sequence = sequence;
  p.payload_type = pt;
  return Wire{TextStream::write_packet(p)};
}

Wire raw(uint16_t sequence, uint8_t pt, Bytes payload) {
  TextPacket p;
  p.payload = std::move(payload);
  p.sequence = sequence;
  p.payload_type = pt;
  return Wire{TextStream::write_packet(p)};
}

// The packets a redundant sender gives for these texts, one per interval.
std::vector<Wire> red_packets(const std::vector<std::string>& texts) {
  TextSettings s = TextSettings::for_call(true, 1000, true, 100, 98);
  s.send_bom = false;
  auto stream = TextStream::create(s, 7, 10, 0);
  EXPECT_TRUE(stream);
  std::vector<Wire> out;
  uint64_t t = 0;
  for (const auto& text : texts) {
    EXPECT_TRUE(stream->queue(text));
    auto p = stream->poll_transmit(ms(t));
    EXPECT_TRUE(p);
    out.push_back(Wire{TextStream::write_packet(*p)});
    t += 300;
  }
  while (auto p = stream->poll_transmit(ms(t))) {
    out.push_back(Wire{TextStream::write_packet(*p)});
    t += 300;
  }
  return out;
}

TEST(TextReceiver, InOrderPlainText) {
  TextReceiver r(receiver_config(false));
  EXPECT_EQ(r.receive(t140(5, "\xEF\xBB\xBFhel").header(), ms(0)), TextReceiveOutcome::NewData);
  EXPECT_EQ(r.receive(t140(6, "lo").header(), ms(300)), TextReceiveOutcome::NewData);
  EXPECT_EQ(drain(r), "hello");
  // A copy already delivered is nothing new.
  EXPECT_EQ(r.receive(t140(6, "lo").header(), ms(310)), TextReceiveOutcome::NothingNew);
  EXPECT_EQ(drain(r), "");
}

TEST(TextReceiver, ReordersWithinTheWait) {
  TextReceiver r(receiver_config(false));
  ASSERT_EQ(r.receive(t140(1, "a").header(), ms(0)), TextReceiveOutcome::NewData);
  ASSERT_EQ(r.receive(t140(3, "c").header(), ms(10)), TextReceiveOutcome::NewData);
  EXPECT_EQ(drain(r), "a");
  EXPECT_EQ(r.next_deadline(), ms(1010));
  ASSERT_EQ(r.receive(t140(2, "b").header(), ms(20)), TextReceiveOutcome::NewData);
  EXPECT_EQ(drain(r), "bc");
  EXPECT_FALSE(r.next_deadline());
}

TEST(TextReceiver, LossRecoveredFromRedundancyHasNoMark) {
  auto packets = red_packets({"one ", "two ", "three"});
  ASSERT_EQ(packets.size(), 5u);
  TextReceiver r(receiver_config(true));
  EXPECT_EQ(r.receive(packets[0].header(), ms(0)), TextReceiveOutcome::NewData);
  // packets[1] is lost; packets[2] carries it as redundancy.
  EXPECT_EQ(r.receive(packets[2].header(), ms(600)), TextReceiveOutcome::NewData);
  EXPECT_EQ(drain(r), "one two three");
  EXPECT_EQ(r.receive(packets[3].header(), ms(900)), TextReceiveOutcome::NewData);
  EXPECT_EQ(r.receive(packets[4].header(), ms(1200)), TextReceiveOutcome::NewData);
  EXPECT_EQ(drain(r), "");
  EXPECT_FALSE(r.next_deadline());
}

TEST(TextReceiver, TwoLostRecoveredFromTheSecondGeneration) {
  auto packets = red_packets({"a", "b", "c", "d"});
  TextReceiver r(receiver_config(true));
  r.receive(packets[0].header(), ms(0));
  r.receive(packets[3].header(), ms(900));
  EXPECT_EQ(drain(r), "abcd");
}

TEST(TextReceiver, LossBeyondRedundancyMarkedAfterTheWait) {
  auto packets = red_packets({"a", "b", "c", "d", "e"});
  TextReceiver r(receiver_config(true));
  r.receive(packets[0].header(), ms(0));
  // Packets 1 to 3 lost: packet 4 still carries 2 and 3, not 1.
  EXPECT_EQ(r.receive(packets[4].header(), ms(1200)), TextReceiveOutcome::NewData);
  EXPECT_EQ(drain(r), "a");
  EXPECT_EQ(r.next_deadline(), ms(2200));
  r.expire(ms(2199));
  EXPECT_EQ(drain(r), "");
  r.expire(ms(2200));
  EXPECT_EQ(drain(r), "<LOST>cde");
  EXPECT_FALSE(r.next_deadline());
}

TEST(TextReceiver, SixtyFiveHeldBlocksEndTheWait) {
  TextReceiver r(receiver_config(false));
  r.receive(t140(100, "a").header(), ms(0));
  // 101 lost; 102 to 165 wait.
  for (uint16_t s = 102; s < 166; ++s) r.receive(t140(s, "x").header(), ms(s));
  EXPECT_EQ(r.pending_blocks(), 64u);
  EXPECT_EQ(drain(r), "a");
  r.receive(t140(166, "y").header(), ms(200));
  EXPECT_EQ(r.pending_blocks(), 0u);
  EXPECT_EQ(drain(r), "<LOST>" + std::string(64, 'x') + "y");
}

TEST(TextReceiver, SequenceJumpDeliversHeldTextAndRestarts) {
  TextReceiver r(receiver_config(false));
  r.receive(t140(10, "a").header(), ms(0));
  r.receive(t140(12, "c").header(), ms(10));
  EXPECT_EQ(drain(r), "a");
  r.receive(t140(12 + 1100, "z").header(), ms(20));
  EXPECT_EQ(drain(r), "<LOST>c<LOST>z");
  r.receive(t140(12 + 1101, "!").header(), ms(30));
  EXPECT_EQ(drain(r), "!");
  // Within 1024 is the same run: a gap, not a restart.
  r.receive(t140(12 + 1101 + 1024, "q").header(), ms(40));
  EXPECT_EQ(r.pending_blocks(), 1u);
}

TEST(TextReceiver, SequenceWrapsOnTheExtendedLine) {
  TextReceiver r(receiver_config(false));
  r.receive(t140(65535, "a").header(), ms(0));
  r.receive(t140(0, "b").header(), ms(1));
  r.receive(t140(1, "c").header(), ms(2));
  EXPECT_EQ(drain(r), "abc");
}

TEST(TextReceiver, ControlCharactersAndEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\x1b[31mtext", "text"},
      {"a\tb", "ab"},
      {"ring\x07", "ring<BEL>"},
      {"ab\x08", "ab<BS>"},
      {"x\r\ny", "x<NL>y"},
      {"x\n\ny", "x<NL><NL>y"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9z", "x<NL>y<NL>z"},
      {"\xEF\xBB\xBFok", "ok"},
      {"\x1bXafter", "after"},
      {"\xC2\x85\x7f.", "."},
      {"\x1b[" + std::string(40, '1') + "rest", std::string(7, '1') + "rest"},
      {"\xC3(", "\xEF\xBF\xBD("},
      {"\xFF\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    TextReceiver r(receiver_config(false));
    r.receive(t140(1, c.in).header(), ms(0));
    EXPECT_EQ(drain(r), c.out) << c.in;
  }
}

TEST(TextReceiver, StateCarriesAcrossBlocks) {
  TextReceiver r(receiver_config(false));
  r.receive(t140(1, "a\r").header(), ms(0));
  r.receive(t140(2, "\nb\xE2\x82").header(), ms(1));
  r.receive(t140(3, "\xAC\x1b[").header(), ms(2));
  r.receive(t140(4, "1mc").header(), ms(3));
  EXPECT_EQ(drain(r), "a<NL>b\xE2\x82\xAC" "c");
}

TEST(TextReceiver, GapClearsPartialCharacter) {
  TextReceiver r(receiver_config(false));
  r.receive(t140(1, "\xE2\x82").header(), ms(0));
  r.receive(t140(3, "\xAC" "d").header(), ms(1));
  r.expire(ms(1001));
  // The stray continuation byte after the gap is ill-formed on its own.
  EXPECT_EQ(drain(r), "<LOST>\xEF\xBF\xBD" "d");
}

TEST(TextReceiver, MalformedAndForeignPackets) {
  TextReceiver r(receiver_config(true));
  EXPECT_EQ(r.receive(raw(1, 100, {}).header(), ms(0)), TextReceiveOutcome::MalformedRedundancy);
  EXPECT_EQ(r.receive(raw(1, 100, {0xE2, 0x00, 0x00}).header(), ms(0)), TextReceiveOutcome::MalformedRedundancy);
  EXPECT_EQ(r.receive(raw(1, 100, {0xE2, 0x00, 0x00, 0x01}).header(), ms(0)),
            TextReceiveOutcome::MalformedRedundancy);
  EXPECT_EQ(r.receive(raw(1, 0, {1, 2}).header(), ms(0)), TextReceiveOutcome::NotText);
  EXPECT_EQ(r.receive(raw(1, 99, {1, 2}).header(), ms(0)), TextReceiveOutcome::NotText);
  EXPECT_EQ(r.receive(raw(7, 100, {0xE2, 0x00, 0x00, 0x02, 0x62, 'a', 'b', 'c'}).header(), ms(0)),
            TextReceiveOutcome::NewData);
  EXPECT_EQ(drain(r), "abc");
  EXPECT_EQ(r.receive(raw(8, 100, {0x62}).header(), ms(0)), TextReceiveOutcome::NewData);  // empty primary
  // A block of another type is skipped; a length beyond the payload is cut to
  // what is there.
  EXPECT_EQ(r.receive(raw(10, 100, {0x81, 0x00, 0x00, 0x01, 0xE2, 0x00, 0x00, 0x09, 0x62, 'X', 'z'}).header(), ms(0)),
            TextReceiveOutcome::NewData);
  EXPECT_EQ(drain(r), "z");
  EXPECT_EQ(r.pending_blocks(), 0u);
  // Redundancy is only read when it was agreed.
  TextReceiver plain(receiver_config(false));
  EXPECT_EQ(plain.receive(raw(1, 100, {0x62, 'a'}).header(), ms(0)), TextReceiveOutcome::NotText);
}

TEST(TextReceiver, OverflowKeepsNothingUntilTheOwedMarkIsTaken) {
  TextReceiverConfig c = receiver_config(false);
  c.char_limit = 4;
  TextReceiver r(c);
  r.receive(t140(1, "abcdef").header(), ms(0));
  EXPECT_TRUE(r.loss_pending());
  r.receive(t140(2, "g").header(), ms(1));
  EXPECT_EQ(drain(r), "abcd<LOST>");
  r.receive(t140(3, "h").header(), ms(2));
  EXPECT_EQ(drain(r), "h");
}

TEST(TextReceiver, OutcomeTexts) {
  EXPECT_EQ(to_string(TextReceiveOutcome::MalformedRedundancy), "malformed redundancy header");
  EXPECT_EQ(to_string(TextReceiveOutcome::NotText), "payload type not for text");
}

}  // namespace
}  // namespace tovrek::rtp
