// What the stack config's media and keep-alive fields do to the calls and
// accounts of the stack, seen through the exports: the packets a call
// sends, the events its poll raises and the datagrams the registrar gets.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/stack_internals.hpp"
#include "tovrek-core/endpoint/pins.hpp"
#include "tovrek-ffi/tests/support/call_dialog_fixture.hpp"
#include "tovrek-ffi/tests/support/media_fixture.hpp"
#include "tovrek-ffi/tests/support/nat_fixture.hpp"
#include "tovrek/engine/engine.hpp"

namespace tovrek::ffi::testing {
namespace {

using Adjust = std::function<void(TovrekStackConfig&)>;

// A PCMU call from the far end answered with media this stack runs; its
// frames go out through tovrek_media_capture.
class StackMediaEffects : public CallDialogFixture {
 protected:
  // Left empty so that the base fixture's set-up does not run: each case starts its own stack in
  // answer(), with its own config.
  void SetUp() override {}
  // Starts a stack with the adjusted config, brings up one answered call and keeps its media
  // handle for capture(). A failed ASSERT here leaves only this function, not the test that called
  // it.
  void answer(const Adjust& adjust) {
    start(adjust);
    std::string tag;
    call = answered_with_media("effects", tag);
    to_tag = tag;
    ASSERT_EQ(tovrek_call_media(handle, call, &media), TOVREK_STATUS_OK) << last_error_text();
  }
  // The media handle goes before the base fixture tears down the rest. Tests that release it
  // themselves set it back to TOVREK_HANDLE_NONE, so it is not released twice.
  void TearDown() override {
    if (media != TOVREK_HANDLE_NONE) tovrek_media_release(media);
    CallDialogFixture::TearDown();
  }
  // The payload of the packet one captured frame made; none when it made none.
  std::optional<std::vector<uint8_t>> capture(uint64_t now_ms, const std::vector<int16_t>& frame) {
    MediaPacketBuffers out;
    // An EXPECT, because a fatal ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(tovrek_media_capture(media, now_ms, frame.data(), frame.size(), &out.packet), TOVREK_STATUS_OK)
        << last_error_text();
    // A call that succeeds with an empty packet means the frame was held back, which is not a
    // failure.
    if (out.packet.len == 0) return std::nullopt;
    std::vector<uint8_t> bytes = out.bytes();
    // The first 12 bytes are the fixed RTP header. Its sequence number and timestamp change from
    // packet to packet, so payloads can be compared only without it.
    return std::vector<uint8_t>(bytes.begin() + 12, bytes.end());
  }
  void poll_at(uint64_t now_ms) {
    TovrekPollResult result{};
    // The caller states the size of its struct before the call.
    result.size = sizeof result;
    ASSERT_EQ(tovrek_stack_poll(handle, now_ms, &result), TOVREK_STATUS_OK) << last_error_text();
  }
  size_t stalls() const { return dialog.of(TOVREK_EVENT_KIND_MEDIA_STALLED).size(); }

  TovrekHandle call = TOVREK_HANDLE_NONE;
  TovrekHandle media = TOVREK_HANDLE_NONE;
  std::string to_tag;
};

// 160 samples are 20 ms at 8000 Hz, which is why the tests move the clock on by 20 ms for each
// frame.
const std::vector<int16_t> kSilentFrame(160, 0);

TEST_F(StackMediaEffects, SilenceSuppressionStopsSilentFrames) {
  struct Case {
    const char* name;
    uint32_t toggle;
    size_t packets;  // of ten silent frames
  };
  // A toggle left at 0 must act like off here: all ten silent frames go out.
  for (const Case& c : {Case{"default", 0, 10}, Case{"on", TOVREK_TOGGLE_ON, 0}, Case{"off", TOVREK_TOGGLE_OFF, 10}}) {
    SCOPED_TRACE(c.name);
    answer([&](TovrekStackConfig& config) { config.silence_suppression = c.toggle; });
    size_t sent = 0;
    // The frames are captured at 0, 20 and so on to 180 ms, so the speech frame at 200 ms follows
    // without a gap.
    for (uint64_t i = 0; i < 10; ++i) sent += capture(20 * i, kSilentFrame).has_value();
    EXPECT_EQ(sent, c.packets);
    // Speech is sent either way.
    EXPECT_TRUE(capture(200, media_sine(160, 1000, 8000, 0)));
    // The next case builds a new stack, so this one is taken down here, media first. Clearing both
    // handles keeps TearDown from touching them again after the last case.
    tovrek_media_release(media);
    media = TOVREK_HANDLE_NONE;
    tovrek_stack_destroy(handle);
    handle = TOVREK_HANDLE_NONE;
  }
}

TEST_F(StackMediaEffects, AHeldPartyGetsSilenceOrTheApplicationsFrames) {
  struct Case {
    const char* name;
    uint32_t held_audio;
    bool frames_go_on;
  };
  // The same samples go in before and during the hold. PCMU codes each sample on its own, so equal
  // input gives equal payload bytes.
  const std::vector<int16_t> tone = media_sine(160, 1000, 8000, 0);
  for (const Case& c : {Case{"default", TOVREK_HELD_AUDIO_DEFAULT, false},
                        Case{"silence", TOVREK_HELD_AUDIO_SILENCE, false},
                        Case{"application", TOVREK_HELD_AUDIO_APPLICATION, true}}) {
    SCOPED_TRACE(c.name);
    answer([&](TovrekStackConfig& config) { config.held_audio = c.held_audio; });
    const auto before = capture(0, tone);
    ASSERT_TRUE(before);
    ASSERT_EQ(tovrek_call_hold(handle, call, 0), TOVREK_STATUS_OK) << last_error_text();
    const std::string hold = sent_one("INVITE ");
    // The far end answers recvonly: it still listens, so a packet is expected during the hold in
    // all three cases and only its content differs.
    feed(far_response(hold, 200, "OK", far_offer(2, "recvonly")));
    sent();
    const auto held = capture(20, tone);
    ASSERT_TRUE(held);
    if (c.frames_go_on) {
      EXPECT_EQ(*held, *before);
    } else {
      // PCMU's silence.
      EXPECT_EQ(*held, std::vector<uint8_t>(160, 0xFF));
    }
    tovrek_media_release(media);
    media = TOVREK_HANDLE_NONE;
    tovrek_stack_destroy(handle);
    handle = TOVREK_HANDLE_NONE;
  }
}

// The test feeds no inbound audio at all, so the quiet time runs from the start of the call.
// Polling just before and just after the threshold pins the moment of the report: 9900 and 10100
// ms by default, 1900 and 2100 ms with a threshold of 2000.
TEST_F(StackMediaEffects, TheStallWatchdogReportsInboundAudioThatStops) {
  struct Case {
    const char* name;
    uint32_t watchdog;
    uint64_t stall_ms;
    std::optional<uint64_t> reported_after;  // none: never
  };
  for (const Case& c : {Case{"default", 0, 0, 10000}, Case{"threshold", TOVREK_TOGGLE_ON, 2000, 2000},
                        Case{"off", TOVREK_TOGGLE_OFF, 0, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    answer([&](TovrekStackConfig& config) {
      config.media_stall_watchdog = c.watchdog;
      config.media_stall_ms = c.stall_ms;
    });
    // With the watchdog off there is no threshold to test around, so the polls go to 59900 and
    // 60100 ms, well past the default of 10000.
    const uint64_t threshold = c.reported_after.value_or(60000);
    poll_at(threshold - 100);
    EXPECT_EQ(stalls(), 0u);
    poll_at(threshold + 100);
    EXPECT_EQ(stalls(), c.reported_after ? 1u : 0u);
    tovrek_media_release(media);
    media = TOVREK_HANDLE_NONE;
    tovrek_stack_destroy(handle);
    handle = TOVREK_HANDLE_NONE;
    // Events gathered in this case would otherwise be counted as stalls of the next one.
    dialog.all.clear();
  }
}

// The configured wall clock is the time at the host's first now_ms: a host
// whose monotonic clock has run an hour dates its reports and certificates
// as one whose clock starts at 0.
TEST_F(StackMediaEffects, SenderReportsAndCertificatesCarryTheConfiguredWallClock) {
  constexpr uint64_t kUnixSeconds = 1'800'000'000;
  // The certificate is expected to be valid from 30 days, or 2592000 seconds, before the moment it
  // is made.
  constexpr uint64_t kValiditySlack = 30 * 86400;
  const std::string dtls_offer =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 42010 UDP/TLS/RTP/SAVP 0\r\n"
      "a=rtpmap:0 PCMU/8000\r\na=rtcp-mux\r\na=setup:actpass\r\na=fingerprint:sha-256 "
      "00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F\r\n";
  for (const uint64_t start : {uint64_t{0}, uint64_t{3'600'000}}) {
    SCOPED_TRACE(start);
    // Set before the stack starts, so that its first now_ms is the start of this case and not 0.
    host_ms = start;
    answer([](TovrekStackConfig& config) { config.media_clock_unix_seconds = kUnixSeconds; });
    std::optional<uint32_t> ntp_seconds;
    uint64_t now = start;
    // Sends a steady tone and polls RTCP every 20 ms until a sender report appears, for 12 seconds
    // at most. The step also runs after the report is found, so now ends 20 ms past it, well
    // within the tolerance of one second.
    for (; now < start + 12000 && !ntp_seconds; now += 20) {
      (void)capture(now, media_sine(160, 1000, 8000, (now - start) * 8));
      MediaPacketBuffers rtcp;
      ASSERT_EQ(tovrek_media_poll_rtcp(media, now, &rtcp.packet), TOVREK_STATUS_OK) << last_error_text();
      const std::vector<uint8_t> bytes = rtcp.bytes();
      // Packet type 200 is a sender report, and 28 bytes cover its header and sender information.
      // Bytes 8 to 11 are the whole seconds of the NTP timestamp, highest byte first. The cast
      // before each shift keeps a high byte out of the sign bit of an int.
      if (bytes.size() >= 28 && bytes[1] == 200)
        ntp_seconds = uint32_t(bytes[8]) << 24 | uint32_t(bytes[9]) << 16 | uint32_t(bytes[10]) << 8 | bytes[11];
    }
    ASSERT_TRUE(ntp_seconds);
    const uint64_t elapsed_s = (now - start) / 1000;
    // NTP counts from 1900, which is 2208988800 seconds before the Unix epoch. The sum here is
    // 4008988800 plus the elapsed seconds, which still fits in 32 bits; the mask matters only for
    // later dates.
    EXPECT_NEAR(double(*ntp_seconds), double((kUnixSeconds + 2208988800 + elapsed_s) & 0xFFFFFFFF), 1.0);

    // A DTLS-SRTP call answered now makes the stack's certificate.
    host_ms = now;
    const TovrekHandle dtls_call = incoming("dated-dtls", dtls_offer);
    TovrekCallConfig config{};
    config.size = sizeof config;
    const std::string address = "127.0.0.1:20010";
    config.media_address = address.data();
    config.media_address_len = address.size();
    config.srtp = TOVREK_SRTP_DTLS;
    ASSERT_EQ(tovrek_call_answer_with(handle, dtls_call, &config, host_ms), TOVREK_STATUS_OK) << last_error_text();
    const auto& identity = tovrek::stack::StackInternals::engine(stack->inner().stack).media.dtls_identity;
    ASSERT_TRUE(identity);
    // The pin comes from the identity's own fingerprint, so the check is used here to read the
    // validity dates, not to test a foreign certificate.
    auto pin = core::parse_certificate_pin(identity->fingerprint);
    ASSERT_TRUE(pin);
    auto validity = core::check_pinned_certificate(*pin, identity->certificate, 0);
    ASSERT_TRUE(validity && validity->not_before);
    // Five seconds into the call, for example, this expects 1800000005 - 2592000 = 1797408005,
    // whether the host clock began at 0 or at one hour.
    EXPECT_NEAR(double(*validity->not_before), double(kUnixSeconds + elapsed_s - kValiditySlack), 1.0);

    tovrek_media_release(media);
    media = TOVREK_HANDLE_NONE;
    tovrek_stack_destroy(handle);
    handle = TOVREK_HANDLE_NONE;
    dialog.all.clear();
  }
}

// An account registered over UDP whose signalling socket STUN found behind
// a NAT: the registrar keep-alive is what keeps its mapping open.
class RegistrarKeepalive : public NatFixture {
 protected:
  static constexpr std::string_view kServer = "192.0.2.1:3478";
  static constexpr std::string_view kRegistrar = "127.0.0.1:5070";

  // Registers behind a NAT; the time the mapping was learned.
  uint64_t register_behind_nat(const Adjust& adjust) {
    // Creates the stack, registers the account and answers the STUN request. The steps take place
    // at 0, 10, 20 and 30 ms, and the returned 30 is where the caller starts to measure the
    // keep-alives.
    NatStackOptions o;
    o.adjust = adjust;
    create(o);
    TovrekAccountConfig c{};
    c.size = sizeof c;
    ACCOUNT_TEXT(texts, c, aor, "sip:alice@example.com");
    ACCOUNT_TEXT(texts, c, registrar, "sip:example.com");
    ACCOUNT_TEXT(texts, c, contact, "sip:alice@127.0.0.1:5060;ob");
    ACCOUNT_TEXT(texts, c, registrar_address, std::string(kRegistrar));
    c.expires_seconds = 3600;
    TovrekHandle account = TOVREK_HANDLE_NONE;
    EXPECT_EQ(tovrek_account_add(stack, &c, &account), TOVREK_STATUS_OK) << last_error_text();
    EXPECT_EQ(tovrek_account_register(stack, account, 0), TOVREK_STATUS_OK) << last_error_text();
    poll(0);
    grant_all(10);
    EXPECT_EQ(stun.size(), 1u);
    // EXPECT does not stop the function, so this guards the access to stun[0] below.
    if (stun.empty()) return 0;
    // The mapped address differs from the socket's own, and that difference is what reveals the
    // NAT.
    EXPECT_EQ(receive_datagram(binding_success(stun[0], address("203.0.113.5:40000")), kServer, 20), TOVREK_STATUS_OK)
        << last_error_text();
    poll(20);
    grant_all(30);
    return 30;
  }
  // Grants every REGISTER handed out; counts the keep-alives among the rest.
  void grant_all(uint64_t now) {
    // Answering a REGISTER polls the stack again, which may queue more datagrams, so the loop runs
    // until nothing is handed out. Datagrams for the STUN server are sorted out by destination
    // before their content is looked at.
    for (Handed h = take_transmit(); !h.bytes.empty(); h = take_transmit()) {
      if (h.destination == kServer) {
        stun.push_back(h.bytes);
      } else if (h.bytes == "\r\n\r\n") {
        keepalives.push_back(now);
      } else if (h.bytes.starts_with("REGISTER ")) {
        // The request's own Contact is sent back, so the granted binding is the one the account
        // asked for.
        const std::string ok =
            registrar_response(h.bytes, "200 OK", "Contact: " + header_of(h.bytes, "Contact") + ";expires=3600\r\n");
        EXPECT_EQ(receive_datagram(Bytes(ok.begin(), ok.end()), kRegistrar, now), TOVREK_STATUS_OK)
            << last_error_text();
        poll(now);
      }
    }
  }

  AccountTexts texts;
  std::vector<std::string> stun;
  std::vector<uint64_t> keepalives;  // when each was handed out
};

TEST_F(RegistrarKeepalive, TheStackSettingPacesTheDoubleCrlf) {
  struct Case {
    const char* name;
    uint32_t toggle;
    uint64_t interval_ms;
    std::optional<uint64_t> every_ms;  // none: never sent
  };
  for (const Case& c : {Case{"default", 0, 0, 25000}, Case{"interval", TOVREK_TOGGLE_ON, 2000, 2000},
                        Case{"off", TOVREK_TOGGLE_OFF, 0, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    // All cases run in one fixture, and register_behind_nat expects exactly one STUN request and
    // answers the first in the list.
    keepalives.clear();
    stun.clear();
    const uint64_t from = register_behind_nat([&](TovrekStackConfig& config) {
      config.registrar_keepalive = c.toggle;
      config.registrar_keepalive_ms = c.interval_ms;
    });
    // With keep-alives off, the test watches for as long as the default case does: 2 * 25000 + 500
    // = 50500 ms.
    const uint64_t every = c.every_ms.value_or(25000);
    // Two gaps of at most the interval plus one step of 100 ms fit in this span, so at least two
    // keep-alives must show up.
    for (uint64_t now = from; now <= from + 2 * every + 500; now += 100) {
      poll(now);
      grant_all(now);
    }
    if (!c.every_ms) {
      EXPECT_TRUE(keepalives.empty());
      continue;
    }
    // Each lands 80 to 100 % of the interval after the one before.
    ASSERT_GE(keepalives.size(), 2u);
    uint64_t last = from;
    for (uint64_t at : keepalives) {
      // The clock moves in steps of 100 ms, so both bounds give way by one step. An interval of
      // 2000 allows gaps of 1500 to 2100 ms, and the default allows 19900 to 25100. The first gap
      // is measured from the end of the registration.
      EXPECT_GE(at - last, every * 8 / 10 - 100) << at;
      EXPECT_LE(at - last, every + 100) << at;
      last = at;
    }
  }
}

}  // namespace
}  // namespace tovrek::ffi::testing
