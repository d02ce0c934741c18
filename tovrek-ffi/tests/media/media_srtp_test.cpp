// SDES-keyed calls through the media exports: the far end's SRTP (libsrtp2,
// keyed from the crypto line this end offered) opens what capture sends, and
// two such calls carry audio both ways; several threads mix and receive on
// the same calls at once without waiting on each other for good.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tovrek-base/base64.hpp"
#include "tovrek-ffi/tests/support/media_fixture.hpp"
#if TOVREK_HAVE_LIBSRTP2
#include "tovrek/tests/libsrtp_peer.hpp"
#endif

namespace tovrek::ffi {
namespace {

using testing::last_error_text;
using testing::MediaPacketBuffers;

using testing::kMediaSdesKeyA;
using testing::kMediaSdesKeyB;

std::string sdes80_lines(std::string_view key) {
  return fmt::format("RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:{}\r\n", key);
}

using MediaSrtpTest = testing::MediaStackFixture;

TEST_F(MediaSrtpTest, TheFarEndsSrtpOpensWhatIsSentUnderTheOfferedKey) {
#if TOVREK_HAVE_LIBSRTP2
  const TovrekHandle a =
      media_of(add_media_call(1, 41100, 41102, sdes80_lines(kMediaSdesKeyA), sdes80_lines(kMediaSdesKeyB)));
  const TovrekHandle b =
      media_of(add_media_call(2, 41102, 41100, sdes80_lines(kMediaSdesKeyB), sdes80_lines(kMediaSdesKeyA)));
  auto key = base64_decode(kMediaSdesKeyA);
  ASSERT_TRUE(key);
  engine::testing::LibsrtpPeer far_end(core::SrtpSuite::AesCm80, *key, false);
  const std::string from = "127.0.0.1:41100";
  std::vector<int16_t> frame(160);
  for (uint64_t n = 0; n < 5; ++n) {
    frame = testing::media_sine(160, 1004, 8000, n * 160);
    MediaPacketBuffers out;
    ASSERT_EQ(tovrek_media_capture(a, n * 20, frame.data(), frame.size(), &out.packet), TOVREK_STATUS_OK)
        << last_error_text();
    ASSERT_EQ(out.packet.len, 12u + 160u + 10u);  // the 80-bit tag
    auto clear = far_end.unprotect(out.bytes());
    ASSERT_TRUE(clear) << "packet " << n;
    EXPECT_EQ(clear->size(), 172u);
    uint32_t outcome = 99;
    ASSERT_EQ(tovrek_media_receive(b, out.data.data(), out.packet.len, from.data(), from.size(), n * 20, &outcome),
              TOVREK_STATUS_OK);
    EXPECT_EQ(outcome, n == 0 ? TOVREK_RECEIVE_OUTCOME_DROPPED : TOVREK_RECEIVE_OUTCOME_RTP);
  }
  // A packet the key does not open is dropped.
  MediaPacketBuffers out;
  ASSERT_EQ(tovrek_media_capture(a, 200, frame.data(), frame.size(), &out.packet), TOVREK_STATUS_OK);
  out.data[out.packet.len - 1] ^= 1;
  uint32_t outcome = 99;
  ASSERT_EQ(tovrek_media_receive(b, out.data.data(), out.packet.len, from.data(), from.size(), 200, &outcome),
            TOVREK_STATUS_OK);
  EXPECT_EQ(outcome, TOVREK_RECEIVE_OUTCOME_DROPPED);
#else
  GTEST_SKIP() << "libsrtp2 is not installed";
#endif
}

TEST_F(MediaSrtpTest, PairsMixedInBothOrdersOnTwoThreadsAllFinish) {
  const std::string lines = "RTP/AVP 0\r\n";
  const TovrekHandle call_a = add_media_call(1, 41200, 41202, lines, lines);
  const TovrekHandle call_b = add_media_call(2, 41202, 41200, lines, lines);
  const TovrekHandle a = media_of(call_a);
  const TovrekHandle b = media_of(call_b);
  // Later handles minted in the other order: neither handle values nor
  // argument order say which session is locked first.
  const TovrekHandle late_b = media_of(call_b);
  const TovrekHandle late_a = media_of(call_a);
  auto mixer = [](TovrekHandle x, TovrekHandle y, std::vector<uint32_t>* statuses) {
    std::vector<int16_t> mic(160, 100), local(160);
    MediaPacketBuffers px, py;
    for (int i = 0; i < 200; ++i)
      statuses->push_back(tovrek_media_mix(x, y, static_cast<uint64_t>(i) * 20, mic.data(), mic.size(), local.data(),
                                           local.size(), &px.packet, &py.packet));
  };
  std::vector<uint32_t> one, two, three;
  std::thread first(mixer, a, b, &one);
  std::thread second(mixer, late_b, late_a, &two);
  std::thread third(mixer, b, late_a, &three);
  first.join();
  second.join();
  third.join();
  for (const auto* statuses : {&one, &two, &three}) {
    ASSERT_EQ(statuses->size(), 200u);
    for (uint32_t status : *statuses) EXPECT_EQ(status, TOVREK_STATUS_OK);
  }
}

}  // namespace
}  // namespace tovrek::ffi
