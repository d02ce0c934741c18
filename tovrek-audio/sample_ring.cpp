#include "tovrek-audio/sample_ring.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tovrek::audio {

SampleRing::SampleRing(uint64_t request)
    : capacity_(std::bit_ceil(std::min(std::max<uint64_t>(request, 2), kMaxCapacity))), mask_(capacity_ - 1) {
  buffer_ = std::make_unique<int16_t[]>(capacity_);  // value-initialised: zeros
}

uint64_t SampleRing::copy_out(uint64_t from, std::span<int16_t> destination, uint64_t n) {
  uint64_t slot = from & mask_;
  uint64_t first = std::min(n, capacity_ - slot);
  std::memcpy(destination.data(), buffer_.get() + slot, first * sizeof(int16_t));
  if (n > first) std::memcpy(destination.data() + first, buffer_.get(), (n - first) * sizeof(int16_t));
  return n;
}

void SampleRing::copy_in(uint64_t at, std::span<const int16_t> source, uint64_t n) {
  uint64_t slot = at & mask_;
  uint64_t first = std::min(n, capacity_ - slot);
  std::memcpy(buffer_.get() + slot, source.data(), first * sizeof(int16_t));
  if (n > first) std::memcpy(buffer_.get(), source.data() + first, (n - first) * sizeof(int16_t));
}

uint64_t SampleRing::read(std::span<int16_t> destination) {
  uint64_t w = write_count_.load(std::memory_order_acquire);
  uint64_t r = read_count_.load(std::memory_order_relaxed);
  uint64_t m = std::min<uint64_t>(destination.size(), w - r);
  if (m == 0) return 0;
  copy_out(r, destination, m);
  read_count_.store(r + m, std::memory_order_release);
  return m;
}

uint64_t SampleRing::write(std::span<const int16_t> source) {
  uint64_t r = read_count_.load(std::memory_order_acquire);
  uint64_t w = write_count_.load(std::memory_order_relaxed);
  uint64_t m = std::min<uint64_t>(source.size(), capacity_ - (w - r));
  if (m == 0) return 0;
  copy_in(w, source, m);
  write_count_.store(w + m, std::memory_order_release);
  return m;
}

bool SampleRing::read_exact(std::span<int16_t> destination) {
  uint64_t w = write_count_.load(std::memory_order_acquire);
  uint64_t r = read_count_.load(std::memory_order_relaxed);
  uint64_t n = destination.size();
  if (w - r < n) return false;
  if (n == 0) return true;
  copy_out(r, destination, n);
  read_count_.store(r + n, std::memory_order_release);
  return true;
}

bool SampleRing::write_exact(std::span<const int16_t> source) {
  uint64_t r = read_count_.load(std::memory_order_acquire);
  uint64_t w = write_count_.load(std::memory_order_relaxed);
  uint64_t n = source.size();
  if (capacity_ - (w - r) < n) return false;
  if (n == 0) return true;
  copy_in(w, source, n);
  write_count_.store(w + n, std::memory_order_release);
  return true;
}

uint64_t SampleRing::free() const {
  uint64_t r = read_count_.load(std::memory_order_acquire);
  uint64_t w = write_count_.load(std::memory_order_acquire);
  uint64_t queued = w - r;
  return queued >= capacity_ ? 0 : capacity_ - queued;
}

}  // namespace tovrek::audio
