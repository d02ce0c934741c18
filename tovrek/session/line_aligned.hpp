#pragma once
// An allocator whose blocks start on a cache line, for the shared objects
// every frame reaches: with std::allocate_shared the reference counts share
// the first line with the object's head, and the object's own layout decides
// the rest of its lines.
#include <cstddef>
#include <new>

namespace tovrek::engine {

template <class T>
struct LineAligned {
  using value_type = T;
  static constexpr std::align_val_t kLine{64};
  LineAligned() = default;
  template <class U>
  LineAligned(const LineAligned<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kLine)); }
  // The unsized form: clang declares the sized aligned delete only with -fsized-deallocation.
  void deallocate(T* p, size_t) { ::operator delete(p, kLine); }
  template <class U>
  bool operator==(const LineAligned<U>&) const {
    return true;
  }
};

}  // namespace tovrek::engine
