#pragma once
// SipHash-1-3 under a 128-bit key: the hash of the endpoint's keyed indexes.
// Branches, tags and Call-IDs come from the network, so the indexes hash them
// under a key the far end cannot know.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tovrek::core {

struct SipHashKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

class SipHasher13 {
 public:
  explicit SipHasher13(SipHashKey key);
  void write(const void* data, size_t size);
  void write_text(std::string_view text);  // the bytes and a 0xFF end mark, so fields do not run together
  void write_u32(uint32_t v);
  uint64_t finish() const;

 private:
  void compress(uint64_t m);
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;
  size_t tail_len_ = 0;
  uint64_t total_ = 0;
};

}  // namespace tovrek::core
