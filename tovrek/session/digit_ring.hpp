#pragma once
// A queue of digits waiting to be sent. It never holds more than the 32 a
// call may have waiting, so it lives in place and a running call's frames
// never allocate for it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace tovrek::session {

inline constexpr size_t kMaxWaitingDigits = 32;

template <class T>
class DigitRing {
 public:
  template <class Ring, class Value>
  class Iter {
   public:
    Iter(Ring* ring, size_t at) : ring_(ring), at_(at) {}
    Value& operator*() const { return ring_->items_[(ring_->head_ + at_) % kMaxWaitingDigits]; }
    Iter& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const Iter& o) const { return at_ == o.at_; }

   private:
    Ring* ring_;
    size_t at_;
  };

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  size_t room() const { return kMaxWaitingDigits - count_; }
  // Callers check room first: a full ring is a broken invariant.
  void push_back(const T& item) {
    if (count_ == kMaxWaitingDigits) throw std::logic_error("digit queue full");
    items_[(head_ + count_) % kMaxWaitingDigits] = item;
    ++count_;
  }
  T& front() { return items_[head_]; }
  const T& front() const { return items_[head_]; }
  void pop_front() {
    if (count_ == 0) return;
    head_ = (head_ + 1) % kMaxWaitingDigits;
    --count_;
  }
  void clear() { head_ = count_ = 0; }

  Iter<DigitRing, T> begin() { return {this, 0}; }
  Iter<DigitRing, T> end() { return {this, count_}; }
  Iter<const DigitRing, const T> begin() const { return {this, 0}; }
  Iter<const DigitRing, const T> end() const { return {this, count_}; }

 private:
  // The count ahead of the items: an empty ring is told by its first line.
  size_t head_ = 0;
  size_t count_ = 0;
  std::array<T, kMaxWaitingDigits> items_{};
};

}  // namespace tovrek::session
