#pragma once
// An allocator whose blocks start on a cache line, for the shared objects
// every frame reaches: with std::allocate_shared the reference counts share
// the first line with the object's head, and the object's own layout decides
// the rest of its lines. Single objects come from a pool of their size, so
// that many calls' objects share pages (see slab_pool.hpp).
#include <cstddef>
#include <new>

#include "tovrek/session/slab_pool.hpp"

namespace tovrek::session {

template <class T>
struct LineAligned {
  static_assert(alignof(T) <= 64, "pool blocks are aligned to a cache line");
  using value_type = T;
  static constexpr std::align_val_t kLine{64};
  LineAligned() = default;
  template <class U>
  LineAligned(const LineAligned<U>&) {}
  T* allocate(size_t n) {
    if (n == 1) return static_cast<T*>(pool().allocate());
    return static_cast<T*>(::operator new(n * sizeof(T), kLine));
  }
  // The unsized form: clang declares the sized aligned delete only with -fsized-deallocation.
  void deallocate(T* p, size_t n) {
    if (n == 1) return pool().deallocate(p);
    ::operator delete(p, kLine);
  }
  template <class U>
  bool operator==(const LineAligned<U>&) const {
    return true;
  }

 private:
  static SlabPool& pool() {
    static SlabPool& shared = slab_pool_for(sizeof(T));
    return shared;
  }
};

}  // namespace tovrek::session
