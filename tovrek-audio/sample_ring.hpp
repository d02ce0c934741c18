#pragma once
// A lock-free single-producer single-consumer ring of 16-bit samples between the pump and
// the platform's real-time I/O thread. The counts only grow; a slot is count & mask. Each
// side loads the other's count once (acquire), copies, then publishes its own (release).
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace tovrek::audio {

class SampleRing {
 public:
  static constexpr uint64_t kMaxCapacity = 4194304;

  // Capacity: the smallest power of two at least min(max(request, 2), kMaxCapacity).
  explicit SampleRing(uint64_t request);
  SampleRing(const SampleRing&) = delete;
  SampleRing& operator=(const SampleRing&) = delete;

  uint64_t capacity() const { return capacity_; }

  // Consumer side: copies min(size, queued) samples; answers how many.
  uint64_t read(std::span<int16_t> destination);
  // Producer side: copies min(size, free) samples; the rest is dropped. Answers how many.
  uint64_t write(std::span<const int16_t> source);
  // All or nothing.
  bool read_exact(std::span<int16_t> destination);
  bool write_exact(std::span<const int16_t> source);

  uint64_t free() const;
  uint64_t queued() const { return capacity_ - free(); }
  uint64_t write_count() const { return write_count_.load(std::memory_order_acquire); }
  uint64_t read_count() const { return read_count_.load(std::memory_order_acquire); }

 private:
  uint64_t copy_out(uint64_t from, std::span<int16_t> destination, uint64_t n);
  void copy_in(uint64_t at, std::span<const int16_t> source, uint64_t n);

  std::unique_ptr<int16_t[]> buffer_;
  uint64_t capacity_;
  uint64_t mask_;
  alignas(64) std::atomic<uint64_t> write_count_{0};
  alignas(64) std::atomic<uint64_t> read_count_{0};
};

}  // namespace tovrek::audio
