#include "tovrek/session/slab_pool.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "tovrek/session/line_aligned.hpp"

namespace tovrek::engine {

using session::pooled_bytes_in_use;

namespace {

struct PoolCase {
  size_t bytes;
  size_t block;  // rounded to lines
};

class SlabPoolTest : public ::testing::TestWithParam<PoolCase> {};

// Over several chunks and back: every block on a line, none shared, each
// writable whole; the chunks go back once their blocks are all freed.
TEST_P(SlabPoolTest, BlocksSpanChunksAndEveryChunkIsReleased) {
  session::SlabPool pool(GetParam().bytes);
  EXPECT_EQ(pool.block_bytes(), GetParam().block);
  const size_t per_chunk = (pool.chunk_bytes() - 64) / pool.block_bytes();
  const size_t n = 2 * per_chunk + 3;
  std::vector<uint8_t*> blocks;
  std::set<uintptr_t> seen;
  for (size_t i = 0; i < n; ++i) {
    auto* b = static_cast<uint8_t*>(pool.allocate());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 64, 0u);
    std::memset(b, static_cast<int>(i & 0xff), pool.block_bytes());
    blocks.push_back(b);
    seen.insert(reinterpret_cast<uintptr_t>(b));
  }
  EXPECT_EQ(seen.size(), n);
  EXPECT_EQ(pool.chunks(), 3u);
  EXPECT_EQ(pool.blocks_in_use(), n);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(blocks[i][pool.block_bytes() - 1], static_cast<uint8_t>(i & 0xff));
  // Freed out of order, half first: the chunks stay while they hold any.
  for (size_t i = 0; i < n; i += 2) pool.deallocate(blocks[i]);
  EXPECT_EQ(pool.chunks(), 3u);
  for (size_t i = 1; i < n; i += 2) pool.deallocate(blocks[i]);
  EXPECT_EQ(pool.chunks(), 0u);
  EXPECT_EQ(pool.blocks_in_use(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SlabPoolTest,
                         ::testing::Values(PoolCase{1, 64}, PoolCase{200, 256}, PoolCase{13'712, 13'760}));

// A block freed in a full chunk is handed out again before a new chunk is
// mapped.
TEST(SlabPool, AFreedBlockIsTakenBeforeANewChunk) {
  session::SlabPool pool(4096);
  const size_t per_chunk = (pool.chunk_bytes() - 64) / pool.block_bytes();
  std::vector<void*> blocks;
  for (size_t i = 0; i < per_chunk; ++i) blocks.push_back(pool.allocate());
  EXPECT_EQ(pool.chunks(), 1u);
  void* freed = blocks[per_chunk / 2];
  pool.deallocate(freed);
  EXPECT_EQ(pool.allocate(), freed);
  EXPECT_EQ(pool.chunks(), 1u);
  blocks.push_back(pool.allocate());
  EXPECT_EQ(pool.chunks(), 2u);
  for (void* b : blocks) pool.deallocate(b);
  EXPECT_EQ(pool.chunks(), 0u);
}

// The allocator's shared objects are counted as pooled while they live.
TEST(SlabPool, LineAlignedSharedObjectsArePooledWhileTheyLive) {
  struct Held {
    std::array<uint8_t, 300> bytes{};
  };
  const size_t before = pooled_bytes_in_use();
  {
    auto held = std::allocate_shared<Held>(session::LineAligned<Held>{});
    EXPECT_EQ(reinterpret_cast<uintptr_t>(held.get()) % 8, 0u);
    EXPECT_GT(pooled_bytes_in_use(), before + sizeof(Held) - 1);
    std::weak_ptr<Held> weak = held;
    held.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_GT(pooled_bytes_in_use(), before);  // the counts outlive the object
  }
  EXPECT_EQ(pooled_bytes_in_use(), before);
}

}  // namespace
}  // namespace tovrek::engine
