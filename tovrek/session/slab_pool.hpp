#pragma once
// Blocks of one size carved from large chunks of their own, for the objects
// every frame reaches. Among a busy heap each call's session would take pages
// of its own beside unrelated blocks, and with hundreds of calls a frame then
// costs a TLB miss for every one of them; packed into shared chunks (2 MiB
// ones, which the kernel may back with one huge page) they take a few.
// A chunk goes back to the system as soon as its last block is freed.
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace tovrek::session {

class SlabPool {
 public:
  // Blocks of `block_bytes`, rounded up to whole cache lines, each on a line.
  explicit SlabPool(size_t block_bytes);
  SlabPool(const SlabPool&) = delete;
  SlabPool& operator=(const SlabPool&) = delete;
  ~SlabPool();

  // Throws std::bad_alloc when the system gives no chunk.
  void* allocate();
  void deallocate(void* block) noexcept;

  size_t block_bytes() const { return block_; }
  size_t chunk_bytes() const { return chunk_; }
  // What is handed out now, and the chunks mapped for it.
  size_t blocks_in_use() const;
  size_t chunks() const;

 private:
  struct Chunk;
  Chunk* map_chunk();
  void unmap_chunk(Chunk* chunk) noexcept;
  void link(Chunk* chunk) noexcept;
  void unlink(Chunk* chunk) noexcept;

  const size_t block_;
  const size_t chunk_;     // a power of two; every chunk is aligned to it
  const uint32_t capacity_;  // blocks a chunk holds after its header
  mutable std::mutex mutex_;
  Chunk* open_ = nullptr;  // the chunks with a block to give
  size_t in_use_ = 0;
  size_t chunks_ = 0;
};

// The live blocks of every pool, in bytes: heap the process's malloc
// statistics do not see.
size_t pooled_bytes_in_use();

// The pool of `bytes`-sized blocks the line-aligned allocator draws from;
// created on first use and kept for the life of the process.
SlabPool& slab_pool_for(size_t bytes);

}  // namespace tovrek::session
