// Registries, stack tags and the stack frame used from several threads at once.
#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/runtime/handle_registry.hpp"
#include "tovrek-ffi/runtime/handle_table.hpp"
#include "tovrek-ffi/runtime/stack_tag.hpp"

namespace tovrek::ffi {
namespace {

// Six threads at a time share one registry, tag table, tag or stack, and the main thread judges
// the outcome only after joining them. Workers do not assert: they count broken rules in an
// atomic, which has to be zero at the end. The order in which threads meet differs from run to
// run, so each check must hold for any interleaving.
constexpr int kThreads = 6;

// Counts itself in on construction and out on destruction, so the counter shows how many items are
// still alive. It keeps a reference, so the counter must outlive the items.
struct Owned {
  Owned(int o, std::atomic<int>& live) : owner(o), live_(live) { ++live_; }
  ~Owned() { --live_; }
  int owner;
  std::atomic<int>& live_;
};

TEST(Concurrency, RegistryInsertsLookupsAndRemovesRace) {
  HandleRegistry<Owned> registry(HandleKind::CallMedia);
  std::atomic<int> live{0};
  // The last handle each thread published, for the others to look up.
  std::array<std::atomic<TovrekHandle>, kThreads> published{};
  std::atomic<int> wrong{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable moves on while the thread
    // runs.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2000; ++round) {
        auto h = registry.insert(std::make_shared<Owned>(t, live), static_cast<uint8_t>(t), "full");
        if (!h) {
          ++wrong;
          continue;
        }
        // The entry is not cleared after the removal below, so other threads also look up handles
        // that are already gone.
        published[t] = *h;
        for (int other = 0; other < kThreads; ++other) {
          // Loaded once, so both reads below judge the same handle even if its owner publishes a
          // new one meanwhile.
          TovrekHandle seen = published[other].load();
          if (seen == TOVREK_HANDLE_NONE) continue;
          auto found = registry.lookup(seen);
          if (found) {
            // A wrong owner would mean that an old handle reached an item another thread had put
            // in since.
            if ((*found)->owner != other) ++wrong;
          } else if (found.error().status != TovrekStatus::StaleHandle) {
            ++wrong;
          }
          // Read in place, while the owner may be removing it.
          auto read = registry.with_current(seen, [](const Owned& item) noexcept { return item.owner; });
          if (read ? *read != other : read.error().status != TovrekStatus::StaleHandle) ++wrong;
        }
        // Only this thread removes the handle, so here a stale answer is an error too.
        auto mine = registry.lookup(*h);
        if (!mine || (*mine)->owner != t) ++wrong;
        if (!registry.remove(*h)) ++wrong;
        if (registry.remove(*h)) ++wrong;  // only once
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // An item that was leaked or kept after its removal would leave this above zero.
  EXPECT_EQ(live.load(), 0);
}

TEST(Concurrency, StackTagsAreNeverHeldTwice) {
  auto table = std::make_shared<StackTagTable>();
  std::array<std::atomic<int>, StackTagTable::kEntries> holders{};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 500; ++round) {
        std::vector<std::shared_ptr<StackTag>> mine;
        for (int i = 0; i < 40; ++i) {
          auto tag = table->allocate();
          if (!tag) continue;  // all 256 may be taken for a moment
          // fetch_add returns the count before it, so anything but 0 means another holder has the
          // same index.
          if (holders[(*tag)->index()].fetch_add(1) != 0) ++wrong;
          // Two tables of the stack mint on the tag from two threads.
          HandleTable calls(HandleKind::Call, *tag);
          TovrekHandle h = *calls.handle_slot_allocate(1, "full");
          if (decode_handle(h).generation < (*tag)->floor()) ++wrong;
          mine.push_back(*tag);
        }
        // The counts drop while mine still holds the tags. If the tags went first, another thread
        // could take an index that still counts 1 and report a false clash.
        for (auto& tag : mine) holders[tag->index()].fetch_sub(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  for (size_t i = 0; i < StackTagTable::kEntries; ++i) EXPECT_EQ(table->entry(i).state, StackTagTable::State::Free);
}

TEST(Concurrency, SharedTagHighestIsTheMaximumOfAllMints) {
  auto table = std::make_shared<StackTagTable>();
  auto tag = *table->allocate();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The values never repeat: g = 1 gives 6 to 11 and g = 2 gives 12 to 17. The largest is 5000
      // * 6 + 5 = 30005, and a late smaller value must not overwrite it.
      for (uint32_t g = 1; g <= 5000; ++g) tag->raise_highest(g * kThreads + t);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(tag->highest(), 5000u * kThreads + kThreads - 1);
}

struct CountingStack : FrameStack {
  CountingStack() : FrameStack(Instant(), std::make_shared<BasicFrameLog>()) {}
  // A plain integer, so two threads inside at once could lose an increment and miss the total
  // checked at the end.
  uint64_t inside = 0;  // under the stack mutex
  std::atomic<int> concurrent{0};
};

TEST(Concurrency, StackMutexAdmitsOneCallAndRefusesTheOthersAsBusy) {
  HandleRegistry<CountingStack> registry(HandleKind::Stack);
  auto stack = std::make_shared<CountingStack>();
  TovrekHandle h = *registry.insert(stack, 0, "no room for another stack");
  std::atomic<uint64_t> ok{0};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        uint32_t status = run_export([&]() -> Result<void, ApiError> {
          return enter_stack(registry, h, StackCall{.now_ms = 100},
                             [](CountingStack& s, const StackFrameContext&) -> Result<void, ApiError> {
                               if (s.concurrent.fetch_add(1) != 0) throw std::logic_error("two threads inside");
                               ++s.inside;
                               s.concurrent.fetch_sub(1);
                               return {};
                             });
        });
        if (status == TOVREK_STATUS_OK) {
          ++ok;
        } else if (status != TOVREK_STATUS_BUSY) {
          ++unexpected;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(unexpected.load(), 0);
  // Refused calls are not retried, so the total may stay below 6 * 2000 = 12000, but each OK must
  // match one increment.
  EXPECT_EQ(stack->inside, ok.load());
  // Without this, a run in which every call was refused would pass with 0 equal to 0.
  EXPECT_GT(ok.load(), 0u);
}

}  // namespace
}  // namespace tovrek::ffi
