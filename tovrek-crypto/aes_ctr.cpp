#include "tovrek-crypto/aes_ctr.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "tovrek-crypto/detail/aes_cipher.hpp"

namespace tovrek::crypto {

Result<AesCtr, CryptoError> AesCtr::create(ByteSpan key) {
  auto ctx = detail::keyed_aes_context(detail::AesMode::Ecb, key);
  if (!ctx) return make_unexpected(ctx.error());
  return AesCtr(std::move(*ctx), key.size());
}

AesCtr::AesCtr(const AesCtr& other)
    : ctx_(detail::copy_cipher_context(other.ctx_.get())), key_size_(other.key_size_) {}

AesCtr& AesCtr::operator=(const AesCtr& other) {
  if (this != &other) {
    ctx_ = detail::copy_cipher_context(other.ctx_.get());
    key_size_ = other.key_size_;
  }
  return *this;
}

namespace {

// Counter blocks encrypted per libcrypto call.
constexpr size_t kBatchBlocks = 32;

uint64_t load_word(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

void store_word(uint8_t* p, uint64_t w) { std::memcpy(p, &w, sizeof w); }

// Big-endian, in one store: the counter is written per block.
void store_counter_half(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  store_word(p, v);
}

}  // namespace

void AesCtr::apply(Iv iv, std::span<uint8_t> data) {
  // The counter blocks go through the keyed ECB context in batches and the
  // result is XORed in: restarting a CTR context at a new IV costs libcrypto
  // more than the few blocks of a packet do.
  uint64_t high = load_be64(iv.data());
  uint64_t low = load_be64(iv.data() + 8);
  std::array<uint8_t, kBatchBlocks * iv_size> blocks;
  while (!data.empty()) {
    const size_t n = std::min(data.size(), blocks.size());
    const size_t whole = (n + iv_size - 1) / iv_size * iv_size;
    for (size_t at = 0; at < whole; at += iv_size) {
      store_counter_half(blocks.data() + at, high);
      store_counter_half(blocks.data() + at + 8, low);
      if (++low == 0) ++high;
    }
    int len = 0;
    if (EVP_EncryptUpdate(ctx_.get(), blocks.data(), &len, blocks.data(), static_cast<int>(whole)) != 1 ||
        static_cast<size_t>(len) != whole)
      detail::backend_panic("EVP_EncryptUpdate");
    size_t i = 0;
    for (; i + 8 <= n; i += 8) store_word(data.data() + i, load_word(data.data() + i) ^ load_word(blocks.data() + i));
    for (; i < n; ++i) data[i] ^= blocks[i];
    data = data.subspan(n);
  }
}

void AesCtr::prefetch() const {
  // The cipher context object of libcrypto 3 spans three lines.
  const char* at = reinterpret_cast<const char*>(ctx_.get());
  __builtin_prefetch(at);
  __builtin_prefetch(at + 64);
  __builtin_prefetch(at + 128);
}

void AesCtr::keystream(Iv iv, std::span<uint8_t> out) {
  if (!out.empty()) std::memset(out.data(), 0, out.size());
  apply(iv, out);
}

}  // namespace tovrek::crypto
