#include "tovrek/session/slab_pool.hpp"

#include <sys/mman.h>

#include <atomic>
#include <new>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVREK_SLAB_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TOVREK_SLAB_ASAN 1
#endif
#if defined(TOVREK_SLAB_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace tovrek::session {
namespace {

constexpr size_t kLine = 64;
// Blocks from a kilobyte on share huge-page chunks; smaller ones, which
// hundreds of calls fit in a few pages of, take chunks that cost little for
// a process with one call.
constexpr size_t kLargeBlock = 1024;
constexpr size_t kHugeChunk = size_t{2} << 20;
constexpr size_t kSmallChunk = size_t{64} << 10;

std::atomic<size_t> g_pooled_bytes{0};

size_t round_to_line(size_t bytes) { return (bytes + kLine - 1) / kLine * kLine; }

size_t chunk_for(size_t block) {
  if (block < kLargeBlock) return kSmallChunk;
  size_t chunk = kHugeChunk;
  while (chunk - kLine < block) chunk *= 2;
  return chunk;
}

// A freed block's first bytes link it to the next free one.
struct FreeBlock {
  FreeBlock* next;
};

// Freed blocks stay poisoned under the address sanitizer until handed out
// again, and a chunk is a root of the leak checker's scan, since what a
// session points to is reached only through it.
void poison(void* at, size_t bytes) {
#if defined(TOVREK_SLAB_ASAN)
  ASAN_POISON_MEMORY_REGION(at, bytes);
#else
  (void)at;
  (void)bytes;
#endif
}

void unpoison(void* at, size_t bytes) {
#if defined(TOVREK_SLAB_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(at, bytes);
#else
  (void)at;
  (void)bytes;
#endif
}

}  // namespace

// The first line of every chunk.
struct SlabPool::Chunk {
  Chunk* prev = nullptr;
  Chunk* next = nullptr;
  void* free = nullptr;  // the first freed block, a FreeBlock
  uint32_t live = 0;
  uint32_t carved = 0;  // blocks ever handed out from the untouched tail
  bool linked = false;
};

SlabPool::SlabPool(size_t block_bytes)
    : block_(round_to_line(block_bytes == 0 ? 1 : block_bytes)),
      chunk_(chunk_for(block_)),
      capacity_(static_cast<uint32_t>((chunk_ - kLine) / block_)) {
  static_assert(sizeof(Chunk) <= kLine);
}

SlabPool::~SlabPool() {
  // Only an empty pool is destroyed; the process-wide ones never are.
  while (open_ != nullptr) {
    Chunk* c = open_;
    unlink(c);
    unmap_chunk(c);
  }
}

SlabPool::Chunk* SlabPool::map_chunk() {
  // Twice the size, then the ends trimmed: what is left is aligned to its
  // size, so a block finds its chunk by masking its address.
  void* raw = mmap(nullptr, 2 * chunk_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + chunk_ - 1) & ~(uintptr_t{chunk_} - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = start + 2 * chunk_;
  if (end > aligned + chunk_) munmap(reinterpret_cast<void*>(aligned + chunk_), end - (aligned + chunk_));
  void* at = reinterpret_cast<void*>(aligned);
#if defined(MADV_HUGEPAGE)
  if (chunk_ >= kHugeChunk) (void)madvise(at, chunk_, MADV_HUGEPAGE);
#endif
#if defined(TOVREK_SLAB_ASAN)
  __lsan_register_root_region(at, chunk_);
  poison(static_cast<uint8_t*>(at) + kLine, chunk_ - kLine);
#endif
  ++chunks_;
  return new (at) Chunk();
}

void SlabPool::unmap_chunk(Chunk* chunk) noexcept {
#if defined(TOVREK_SLAB_ASAN)
  unpoison(chunk, chunk_);
  __lsan_unregister_root_region(chunk, chunk_);
#endif
  chunk->~Chunk();
  munmap(chunk, chunk_);
  --chunks_;
}

void SlabPool::link(Chunk* chunk) noexcept {
  chunk->prev = nullptr;
  chunk->next = open_;
  if (open_ != nullptr) open_->prev = chunk;
  open_ = chunk;
  chunk->linked = true;
}

void SlabPool::unlink(Chunk* chunk) noexcept {
  if (chunk->prev != nullptr) chunk->prev->next = chunk->next;
  if (chunk->next != nullptr) chunk->next->prev = chunk->prev;
  if (open_ == chunk) open_ = chunk->next;
  chunk->prev = chunk->next = nullptr;
  chunk->linked = false;
}

void* SlabPool::allocate() {
  std::lock_guard lock(mutex_);
  if (open_ == nullptr) link(map_chunk());
  Chunk* c = open_;
  void* block;
  if (c->free != nullptr) {
    auto* f = static_cast<FreeBlock*>(c->free);
    unpoison(f, sizeof(FreeBlock));
    c->free = f->next;
    block = f;
  } else {
    block = reinterpret_cast<uint8_t*>(c) + kLine + size_t{c->carved} * block_;
    ++c->carved;
  }
  ++c->live;
  if (c->free == nullptr && c->carved == capacity_) unlink(c);
  ++in_use_;
  g_pooled_bytes.fetch_add(block_, std::memory_order_relaxed);
  unpoison(block, block_);
  return block;
}

void SlabPool::deallocate(void* block) noexcept {
  if (block == nullptr) return;
  std::lock_guard lock(mutex_);
  auto* c = reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(block) & ~(uintptr_t{chunk_} - 1));
  --c->live;
  --in_use_;
  g_pooled_bytes.fetch_sub(block_, std::memory_order_relaxed);
  if (c->live == 0) {
    if (c->linked) unlink(c);
    unmap_chunk(c);
    return;
  }
  auto* f = static_cast<FreeBlock*>(block);
  f->next = static_cast<FreeBlock*>(c->free);
  c->free = f;
  poison(block, block_);
  if (!c->linked) link(c);
}

size_t SlabPool::blocks_in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

size_t SlabPool::chunks() const {
  std::lock_guard lock(mutex_);
  return chunks_;
}

size_t pooled_bytes_in_use() { return g_pooled_bytes.load(std::memory_order_relaxed); }

SlabPool& slab_pool_for(size_t bytes) {
  static std::mutex mutex;
  static auto* pools = new std::vector<SlabPool*>();
  const size_t block = round_to_line(bytes == 0 ? 1 : bytes);
  std::lock_guard lock(mutex);
  for (SlabPool* p : *pools)
    if (p->block_bytes() == block) return *p;
  pools->push_back(new SlabPool(block));
  return *pools->back();
}

}  // namespace tovrek::session
