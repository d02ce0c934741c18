// The stack recording, its text form, and the masking of secrets in what it
// stores.
#include <gtest/gtest.h>

#include <string>

#include "tovrek-core/diag/record_mask.hpp"
#include "tovrek-core/diag/recording.hpp"

namespace tovrek::core {
namespace {

Bytes seed() {
  Bytes s(32);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i);
  return s;
}
constexpr std::string_view kSeedLine = "seed 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";

SocketAddress addr(std::string_view t) { return *SocketAddress::parse(t); }

std::string finished_text(StackRecording r) {
  auto done = std::move(r).finish();
  if (!done) return "error: " + to_string(done.error());
  return recording_text(*done);
}

TEST(StackRecording, TextOfEveryFrameKind) {
  auto r = StackRecording::start(seed(), "support case 17");
  r.bound(Instant::from_millis(2000), 0, Transport::Udp, addr("192.0.2.10:5060"), std::nullopt);
  r.bound(Instant::from_millis(2000), 4, Transport::Tcp, addr("192.0.2.10:40000"), addr("[2001:db8::9]:5060"));
  r.datagram(Instant::from_millis(3500), 0, addr("198.51.100.1:5060"), addr("192.0.2.10:5060"),
             as_bytes(std::string_view("OPTIONS sip:a SIP/2.0\r\nX: a\\b\tc\r\n")));
  r.stream(Instant::from_parts(3, 123), 4, as_bytes(std::string_view("no final line break")));
  r.stream(Instant::from_parts(3, 123), 4, as_bytes(std::string_view("")));
  r.wake(Instant::from_millis(4000));
  r.failed(Instant::from_millis(4001), 4, TransportFailureReason::TimedOut);
  r.closed(Instant::from_millis(4002), 4);
  EXPECT_EQ(finished_text(std::move(r)),
            "tovrek-recording 3\n" + std::string(kSeedLine) +
                "note support case 17\n"
                "+0.000000000 bound 0 UDP 192.0.2.10:5060 -\n"
                "+0.000000000 bound 4 TCP 192.0.2.10:40000 [2001:db8::9]:5060\n"
                "+1.500000000 datagram 0 198.51.100.1:5060 192.0.2.10:5060\n"
                "| OPTIONS sip:a SIP/2.0\\r\\n\n"
                "| X: a\\\\b\\tc\\r\\n\n"
                "+1.000000123 stream 4\n"
                "| no final line break\n"
                "+1.000000123 stream 4\n"
                "+2.000000000 wake\n"
                "+2.001000000 failed 4 timed-out\n"
                "+2.002000000 closed 4\n");
}

TEST(StackRecording, TickBeforeAnyInputIsAWakeAtZeroAndNoNoteNoLine) {
  auto r = StackRecording::start(seed(), std::nullopt);
  r.wake(Instant::from_millis(777));
  EXPECT_EQ(finished_text(std::move(r)), "tovrek-recording 3\n" + std::string(kSeedLine) + "+0.000000000 wake\n");
}

TEST(StackRecording, BadNotesFailAtTheFinish) {
  for (std::string_view note : {std::string_view(""), std::string_view("two\nlines"), std::string_view("tab\there"),
                                std::string_view("c1 \xC2\x85"), std::string_view("\xFF")}) {
    auto r = StackRecording::start(seed(), note);
    r.datagram(Instant::from_millis(1), 0, addr("192.0.2.1:1"), addr("192.0.2.2:2"), as_bytes(std::string_view("ok")));
    auto done = std::move(r).finish();
    ASSERT_FALSE(done) << note;
    EXPECT_EQ(to_string(done.error()), "a note and a cue label are one line of text");
  }
  EXPECT_TRUE(StackRecording::start(seed(), "caf\xC3\xA9").finish());
}

TEST(StackRecording, BytesThatAreNotTextFailWithTheirFrameIndex) {
  auto r = StackRecording::start(seed(), std::nullopt);
  r.wake(Instant::from_millis(1));
  r.datagram(Instant::from_millis(2), 0, addr("192.0.2.1:1"), addr("192.0.2.2:2"), as_bytes(std::string_view("ok")));
  r.datagram(Instant::from_millis(3), 0, addr("192.0.2.1:1"), addr("192.0.2.2:2"),
             as_bytes(std::string_view("nul\0byte", 8)));
  r.stream(Instant::from_millis(4), 1, as_bytes(std::string_view("\x7f")));
  r.wake(Instant::from_millis(5));
  EXPECT_EQ(r.frames().size(), 3u);  // frames go on being recorded
  auto done = std::move(r).finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), (RecordError{RecordError::Kind::NotText, 2}));
  EXPECT_EQ(to_string(done.error()), "frame 2 is not text, and a recording is text");
  EXPECT_FALSE(is_recordable_text("\xC2\x9F"));
  EXPECT_TRUE(is_recordable_text("\xC2\xA0\t\r\n"));
}

std::string masked(std::string text) {
  SecretMask m;
  m.apply(text);
  return text;
}

TEST(SecretMask, CredentialsKeysAndPasswordsKeepTheirLength) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Authorization: Digest username=\"alice\", realm=\"r\", nonce=\"n\", uri=\"sip:x\", "
       "response=\"8ca523f5e9506fed4657c9700eebdbec\", algorithm=MD5\r\n",
       "Authorization: Digest username=\"alice\", realm=\"r\", nonce=\"n\", uri=\"sip:x\", "
       "response=\"00000000000000000000000000000000\", algorithm=MD5\r\n"},
      {"proxy-authorization :digest response=abc12,cnonce=\"c\"\r\n",
       "proxy-authorization :digest response=00000,cnonce=\"c\"\r\n"},
      {"Authorization: Bearer eyJhbGci.OiJSUzI1NiJ9\r\n", "Authorization: Bearer " + std::string(21, 'A') + "\r\n"},
      {"Authorization: Digest username=\"a\",\r\n response=\"ff\"\r\n",
       "Authorization: Digest username=\"a\",\r\n response=\"00\"\r\n"},
      {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4\r\n",
       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA|2^20|1:4\r\n"},
      {"a=crypto:2 F8_128_HMAC_SHA1_80 inline:MTIzNDU2Nzg5QUJDREUwMTIzNDU2Nzg5QUJjZGVm|2^20|1:4;"
       "inline:QUJjZGVmMTIzNDU2Nzg5QUJDREUwMTIzNDU2Nzg5|2^20|2:4\n",
       "a=crypto:2 F8_128_HMAC_SHA1_80 inline:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA|2^20|1:4;"
       "inline:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA|2^20|2:4\n"},
      {"a=ice-pwd:asd88fgpdd777uzjYhagZg\r\na=ice-ufrag:8hhY\r\n",
       "a=ice-pwd:AAAAAAAAAAAAAAAAAAAAAA\r\na=ice-ufrag:8hhY\r\n"},
      {"Subject: response=\"secretless\"\r\nX-Auth: Bearer x\r\n", "Subject: response=\"secretless\"\r\nX-Auth: Bearer x\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(masked(c.in), c.out) << c.in;
}

TEST(StackRecording, SecretsCutAcrossStreamReadsAreMaskedAndDatagramsStandAlone) {
  auto r = StackRecording::start(seed(), std::nullopt);
  std::string whole = "INVITE sip:b SIP/2.0\r\nProxy-Authorization: Bearer abc\r\n\r\na=ice-pwd:secretpw\r\n";
  for (size_t cut : {size_t{30}, size_t{44}, size_t{66}}) {
    r.stream(Instant::from_millis(1), 7, as_bytes(std::string_view(whole).substr(0, cut)));
    r.stream(Instant::from_millis(1), 7, as_bytes(std::string_view(whole).substr(cut)));
  }
  r.datagram(Instant::from_millis(2), 0, addr("192.0.2.1:1"), addr("192.0.2.2:2"),
             as_bytes(std::string_view("Bearer abc\r\n")));
  std::string joined;
  for (size_t i = 0; i < 6; ++i) joined += std::get<RecordingFrame::Stream>(r.frames()[i].what).text;
  std::string once = "INVITE sip:b SIP/2.0\r\nProxy-Authorization: Bearer AAA\r\n\r\na=ice-pwd:AAAAAAAA\r\n";
  EXPECT_EQ(joined, once + once + once);
  EXPECT_EQ(std::get<RecordingFrame::Datagram>(r.frames()[6].what).text, "Bearer abc\r\n");
}

}  // namespace
}  // namespace tovrek::core
