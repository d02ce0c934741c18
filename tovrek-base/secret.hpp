#pragma once
// Bytes that must not outlive their use: wiped when dropped or replaced, and
// with no text form but "REDACTED".
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovrek-base/bytes.hpp"

namespace tovrek {

void secure_wipe(void* data, size_t len);

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(ByteSpan bytes) : bytes_(bytes.begin(), bytes.end()) {}
  explicit SecretBytes(std::string_view text) : SecretBytes(as_bytes(text)) {}
  explicit SecretBytes(size_t n) : bytes_(n, 0) {}
  SecretBytes(const SecretBytes& o) : bytes_(o.bytes_) {}
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      wipe();
      bytes_ = o.bytes_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      bytes_ = std::move(o.bytes_);
      o.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }
  ByteSpan span() const { return bytes_; }
  std::span<uint8_t> mutable_span() { return bytes_; }
  // The bytes as text (passwords, tokens); borrowed.
  std::string_view text() const { return as_text(bytes_); }

  // Overwrites the bytes with zeros and empties the value.
  void wipe() {
    if (!bytes_.empty()) secure_wipe(bytes_.data(), bytes_.size());
    bytes_.clear();
  }
  // Constant-time comparison of contents (lengths are not secret).
  bool equals(ByteSpan other) const;
  bool operator==(const SecretBytes& o) const { return equals(o.span()); }

 private:
  std::vector<uint8_t> bytes_;
};

inline std::string to_string(const SecretBytes&) { return "REDACTED"; }

// A fixed-size secret kept inline (keys of known length).
template <size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  explicit SecretArray(ByteSpan bytes) {
    for (size_t i = 0; i < N && i < bytes.size(); ++i) bytes_[i] = bytes[i];
  }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { secure_wipe(bytes_, N); }
  static constexpr size_t size() { return N; }
  const uint8_t* data() const { return bytes_; }
  uint8_t* data() { return bytes_; }
  ByteSpan span() const { return {bytes_, N}; }
  std::span<uint8_t, N> mutable_span() { return std::span<uint8_t, N>(bytes_, N); }

 private:
  uint8_t bytes_[N] = {};
};

template <size_t N>
std::string to_string(const SecretArray<N>&) {
  return "REDACTED";
}

}  // namespace tovrek
