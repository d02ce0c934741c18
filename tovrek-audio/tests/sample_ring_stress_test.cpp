// One producer and one consumer hammer a small ring from two threads with chunk sizes that
// vary, using both the partial and the exact forms; every sample must arrive once, in
// order. Also run under ThreadSanitizer by the tovrek-audio-tsan-tests target.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "tovrek-audio/sample_ring.hpp"

namespace tovrek::audio {
namespace {

// A small deterministic generator of chunk sizes.
struct Lcg {
  uint32_t state;
  uint32_t next(uint32_t bound) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % bound + 1;
  }
};

int16_t sample_at(uint64_t i) { return static_cast<int16_t>(static_cast<uint16_t>(i * 7919u)); }

TEST(SampleRingStress, EverySampleArrivesOnceInOrder) {
  constexpr uint64_t kTotal = 400000;
  SampleRing ring(64);
  std::atomic<bool> mismatch{false};

  std::thread producer([&] {
    Lcg lcg{1};
    std::vector<int16_t> chunk(100);
    uint64_t sent = 0;
    while (sent < kTotal) {
      uint64_t n = std::min<uint64_t>(lcg.next(90), kTotal - sent);
      for (uint64_t i = 0; i < n; ++i) chunk[i] = sample_at(sent + i);
      std::span<const int16_t> s(chunk.data(), n);
      if (n % 2 == 0) {
        if (ring.write_exact(s)) sent += n;
      } else {
        sent += ring.write(s);  // what did not fit is written again next round
      }
      if (ring.free() == 0) std::this_thread::yield();
    }
  });
  std::thread consumer([&] {
    Lcg lcg{2};
    std::vector<int16_t> chunk(100);
    uint64_t got = 0;
    while (got < kTotal) {
      uint64_t want = std::min<uint64_t>(lcg.next(90), kTotal - got);
      std::span<int16_t> d(chunk.data(), want);
      uint64_t n = 0;
      if (want % 3 == 0) {
        if (ring.read_exact(d)) n = want;
      } else {
        n = ring.read(d);
      }
      for (uint64_t i = 0; i < n; ++i)
        if (chunk[i] != sample_at(got + i)) mismatch.store(true);
      got += n;
      if (n == 0) std::this_thread::yield();
    }
  });
  producer.join();
  consumer.join();
  EXPECT_FALSE(mismatch.load());
  EXPECT_EQ(ring.write_count(), kTotal);
  EXPECT_EQ(ring.read_count(), kTotal);
}

}  // namespace
}  // namespace tovrek::audio
