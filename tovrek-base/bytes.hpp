#pragma once
// Big-endian readers and writers over byte spans. Readers never read past their
// span: every read answers nullopt when the bytes are not there.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tovrek {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

inline ByteSpan as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string_view as_text(ByteSpan b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

constexpr uint16_t load_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
constexpr uint32_t load_be24(const uint8_t* p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]; }
constexpr uint32_t load_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
constexpr uint64_t load_be64(const uint8_t* p) { return uint64_t{load_be32(p)} << 32 | load_be32(p + 4); }
constexpr void store_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
constexpr void store_be24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
constexpr void store_be32(uint8_t* p, uint32_t v) {
  store_be16(p, static_cast<uint16_t>(v >> 16));
  store_be16(p + 2, static_cast<uint16_t>(v));
}
constexpr void store_be64(uint8_t* p, uint64_t v) {
  store_be32(p, static_cast<uint32_t>(v >> 32));
  store_be32(p + 4, static_cast<uint32_t>(v));
}

class ByteReader {
 public:
  explicit ByteReader(ByteSpan data) : data_(data) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return remaining() == 0; }
  ByteSpan rest() const { return data_.subspan(pos_); }

  std::optional<uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return data_[pos_++];
  }
  std::optional<uint16_t> u16() { return fixed<uint16_t, 2>(load_be16); }
  std::optional<uint32_t> u24() { return fixed<uint32_t, 3>(load_be24); }
  std::optional<uint32_t> u32() { return fixed<uint32_t, 4>(load_be32); }
  std::optional<uint64_t> u64() { return fixed<uint64_t, 8>(load_be64); }
  // The next n bytes, borrowed from the underlying span.
  std::optional<ByteSpan> bytes(size_t n) {
    if (remaining() < n) return std::nullopt;
    ByteSpan out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  bool skip(size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }
  std::optional<uint8_t> peek_u8() const {
    if (remaining() < 1) return std::nullopt;
    return data_[pos_];
  }

 private:
  template <class T, size_t N>
  std::optional<T> fixed(T (*load)(const uint8_t*)) {
    if (remaining() < N) return std::nullopt;
    T v = load(data_.data() + pos_);
    pos_ += N;
    return v;
  }
  ByteSpan data_;
  size_t pos_ = 0;
};

// Appends big-endian values to a growable buffer it does not own.
class ByteWriter {
 public:
  explicit ByteWriter(Bytes& out) : out_(out) {}

  size_t size() const { return out_.size(); }
  ByteWriter& u8(uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  ByteWriter& u16(uint16_t v) { return put<2>(v, store_be16); }
  ByteWriter& u24(uint32_t v) { return put<3>(v, store_be24); }
  ByteWriter& u32(uint32_t v) { return put<4>(v, store_be32); }
  ByteWriter& u64(uint64_t v) { return put<8>(v, store_be64); }
  ByteWriter& bytes(ByteSpan b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  ByteWriter& text(std::string_view s) { return bytes(as_bytes(s)); }
  ByteWriter& zeros(size_t n) {
    out_.insert(out_.end(), n, 0);
    return *this;
  }
  // Rewrites a value written earlier (length fields filled in afterwards).
  void patch_u16(size_t at, uint16_t v) { store_be16(out_.data() + at, v); }
  void patch_u24(size_t at, uint32_t v) { store_be24(out_.data() + at, v); }
  void patch_u32(size_t at, uint32_t v) { store_be32(out_.data() + at, v); }

 private:
  template <size_t N, class T, class V>
  ByteWriter& put(V v, void (*store)(uint8_t*, T)) {
    size_t at = out_.size();
    out_.resize(at + N);
    store(out_.data() + at, static_cast<T>(v));
    return *this;
  }
  Bytes& out_;
};

}  // namespace tovrek
