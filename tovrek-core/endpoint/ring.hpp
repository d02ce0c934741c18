#pragma once
// A growable first-in first-out ring: the endpoint's event and outbound
// queues. Nothing is ever dropped or reordered; a full ring doubles.
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace tovrek::core {

template <class T>
class FifoRing {
 public:
  void push(T item) {
    if (len_ == slots_.size()) grow();
    slots_[(head_ + len_) % slots_.size()].emplace(std::move(item));
    len_ += 1;
  }
  std::optional<T> pop() {
    if (len_ == 0) return std::nullopt;
    std::optional<T> out = std::move(slots_[head_]);
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    len_ -= 1;
    return out;
  }
  const T* front() const { return len_ == 0 ? nullptr : &*slots_[head_]; }
  // The item `i` places behind the front; `i` must be below size().
  const T& at(size_t i) const { return *slots_[(head_ + i) % slots_.size()]; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  size_t capacity() const { return slots_.size(); }

 private:
  void grow() {
    std::vector<std::optional<T>> bigger(slots_.empty() ? 8 : slots_.size() * 2);
    for (size_t i = 0; i < len_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  size_t head_ = 0;
  size_t len_ = 0;
};

}  // namespace tovrek::core
