/*
 * Checks how 64-bit handles are packed, minted, resolved and retired. A handle joins a generation,
 * a kind, a stack tag and a slot index. HandleRegistry maps handles to shared objects, while the
 * handle tables map them to small values within one stack. Tables of a stack share its StackTag,
 * which records the highest generation minted; releasing the tag gives the next holder a floor
 * above it, so handles of an earlier stack are recognised. The last tests resolve stack and audio
 * engine handles through a registry, with and without a frame on the thread.
 */
#include "tovrek-ffi/runtime/handle.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/runtime/handle_registry.hpp"
#include "tovrek-ffi/runtime/handle_table.hpp"
#include "tovrek-ffi/runtime/stack_tag.hpp"

namespace tovrek::ffi {
namespace {

const ApiError kNotAHandle(TovrekStatus::InvalidHandle, "not a handle from this library");
const ApiError kGone(TovrekStatus::StaleHandle, "what the handle named is gone");
// Shares its status with the first constant, so only the message tells the two refusals apart.
const ApiError kOtherStack(TovrekStatus::InvalidHandle,
                           "the handle was minted by another stack, and a handle names something only on the stack "
                           "that minted it");

TEST(Handle, BitLayout) {
  TovrekHandle h = encode_handle(0xABCDEF1, HandleKind::MessageSend, 0x5A, 0x123456);
  // From the low end the index takes 24 bits, the tag 8, the kind 4 and the generation the upper
  // 28. The sample values fill distinct digits, so a wrong shift would show in a neighbouring
  // field.
  EXPECT_EQ(h, (uint64_t{0xABCDEF1} << 36) | (uint64_t{7} << 32) | (uint64_t{0x5A} << 24) | 0x123456);
  HandleFields f = decode_handle(h);
  EXPECT_EQ(f.generation, 0xABCDEF1u);
  EXPECT_EQ(f.kind, 7);
  EXPECT_EQ(f.tag, 0x5A);
  EXPECT_EQ(f.index, 0x123456u);
  EXPECT_TRUE(f.is_handle());
  EXPECT_FALSE(decode_handle(TOVREK_HANDLE_NONE).is_handle());
  EXPECT_FALSE(decode_handle((uint64_t{1} << 36) | (uint64_t{12} << 32)).is_handle());
  // The kind field has room for 16 values but the kinds run from 0 to 8. Here 9 is the first value
  // past them, and a value outside that range makes the whole number no handle.
  EXPECT_FALSE(decode_handle((uint64_t{1} << 36) | (uint64_t{9} << 32)).is_handle());
}

TEST(Handle, KindTexts) {
  // The order follows the numeric kinds, for instance 7 for a message send. A new kind needs its
  // text here as well, since the loop below runs up to kHandleKindCount.
  const char* texts[] = {"a stack",         "an account",        "a call",
                         "a call's media",  "a subscription",    "an announced call",
                         "a dialog waiting to be resolved", "a message send", "a local conference"};
  for (uint32_t k = 0; k < kHandleKindCount; ++k) {
    EXPECT_EQ(handle_kind_text(static_cast<HandleKind>(k)), texts[k]);
  }
}

struct Item {
  int id;
};

TEST(HandleRegistry, InsertLookupRemove) {
  HandleRegistry<Item> registry(HandleKind::Stack);
  auto h = registry.insert(std::make_shared<Item>(Item{1}), 3, "no room for another stack");
  ASSERT_TRUE(h);
  HandleFields f = decode_handle(*h);
  EXPECT_EQ(f.generation, 1u);
  EXPECT_EQ(f.tag, 3);
  EXPECT_EQ(f.handle_kind(), HandleKind::Stack);
  auto found = registry.lookup(*h);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->id, 1);

  auto removed = registry.remove(*h);
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)->id, 1);
  // The slot still exists, so the answer is that the object is gone, not that the handle is
  // unknown.
  EXPECT_EQ(registry.lookup(*h).error(), kGone);
  EXPECT_EQ(registry.remove(*h).error(), kGone);

  // The slot comes back with a generation one higher.
  auto again = registry.insert(std::make_shared<Item>(Item{2}), 3, "no room for another stack");
  ASSERT_TRUE(again);
  EXPECT_EQ(decode_handle(*again).index, f.index);
  EXPECT_EQ(decode_handle(*again).generation, 2u);
  EXPECT_EQ((*registry.lookup(*again))->id, 2);
}

// Each case changes one part of a good handle. A wrong tag or an index past the slots was never
// handed out here, while a wrong generation on a known slot counts as gone, even a generation of 2
// that has not been minted yet.
TEST(HandleRegistry, EveryRefusal) {
  HandleRegistry<Item> registry(HandleKind::Stack);
  TovrekHandle h = *registry.insert(std::make_shared<Item>(Item{1}), 3, "full");
  HandleFields f = decode_handle(h);

  EXPECT_EQ(registry.lookup(TOVREK_HANDLE_NONE).error(), kNotAHandle);
  EXPECT_EQ(registry.lookup((uint64_t{1} << 36) | (uint64_t{12} << 32)).error(), kNotAHandle);
  EXPECT_EQ(registry.lookup(encode_handle(1, HandleKind::Stack, 3, 1)).error(), kNotAHandle);   // past the slots
  EXPECT_EQ(registry.lookup(encode_handle(1, HandleKind::Stack, 4, f.index)).error(), kNotAHandle);  // tag
  EXPECT_EQ(registry.lookup(encode_handle(2, HandleKind::Stack, 3, f.index)).error(), kGone);  // generation
  // The message names the kind the handle carries, not the kind the registry serves.
  EXPECT_EQ(registry.lookup(encode_handle(1, HandleKind::Call, 3, f.index)).error(),
            ApiError(TovrekStatus::InvalidHandle, "this handle names a call, and that is not what was asked for here"));
  // Refused lookups change nothing.
  EXPECT_TRUE(registry.lookup(h));
}

TEST(HandleRegistry, WithCurrentReadsTheItemInPlaceAndRefusesAsLookupDoes) {
  HandleRegistry<Item> registry(HandleKind::Stack);
  TovrekHandle h = *registry.insert(std::make_shared<Item>(Item{7}), 3, "full");
  TovrekHandle released = *registry.insert(std::make_shared<Item>(Item{8}), 3, "full");
  ASSERT_TRUE(registry.remove(released));
  HandleFields f = decode_handle(h);
  auto id = [](const Item& item) noexcept { return item.id; };

  EXPECT_EQ(*registry.with_current(h, id), 7);
  // Covers the refusals of a plain lookup and adds a handle that was really minted and then
  // removed. Index 5 lies past the two slots in use.
  const TovrekHandle refused[] = {TOVREK_HANDLE_NONE,
                                  encode_handle(1, HandleKind::Stack, 3, 5),
                                  encode_handle(1, HandleKind::Stack, 4, f.index),
                                  encode_handle(2, HandleKind::Stack, 3, f.index),
                                  encode_handle(1, HandleKind::Call, 3, f.index),
                                  released};
  for (TovrekHandle handle : refused) {
    int reads = 0;
    // The callable counts its own runs, so zero shows that it is not reached on a refusal. The
    // error is compared with lookup's, which keeps the two ways of reading in step.
    auto read = registry.with_current(handle, [&](const Item&) noexcept { return ++reads; });
    ASSERT_FALSE(read) << handle;
    EXPECT_EQ(read.error(), registry.lookup(handle).error()) << handle;
    EXPECT_EQ(reads, 0) << handle;
  }
  EXPECT_FALSE(registry.poisoned());
}

TEST(HandleRegistry, LockedViewAnswersSeveralLookups) {
  HandleRegistry<Item> registry(HandleKind::LocalConference);
  TovrekHandle a = *registry.insert(std::make_shared<Item>(Item{1}), 0, "no room for another conference");
  TovrekHandle b = *registry.insert(std::make_shared<Item>(Item{2}), 0, "no room for another conference");
  // Both handles are resolved through one locked view, so the registry is locked once for the
  // group instead of once for each lookup.
  auto locked = registry.lock();
  EXPECT_EQ((*locked.lookup(a))->id, 1);
  EXPECT_EQ((*locked.lookup(b))->id, 2);
  EXPECT_EQ(locked.lookup(TOVREK_HANDLE_NONE).error(), kNotAHandle);
}

TEST(HandleRegistry, TheThreeProcessRegistriesServeTheirKinds) {
  struct MediaItem {};
  struct ConferenceItem {};
  EXPECT_EQ(stack_registry<Item>().kind(), HandleKind::Stack);
  EXPECT_EQ(call_media_registry<MediaItem>().kind(), HandleKind::CallMedia);
  EXPECT_EQ(local_conference_registry<ConferenceItem>().kind(), HandleKind::LocalConference);
  // Repeated calls must reach the same object, or a handle inserted through one call would be
  // unknown to the next.
  EXPECT_EQ(&stack_registry<Item>(), &stack_registry<Item>());
}

TEST(StackTags, TheTwoHundredFiftySeventhIsRefusedUntilOneIsReleased) {
  auto table = std::make_shared<StackTagTable>();
  std::vector<std::shared_ptr<StackTag>> tags;
  for (int i = 0; i < 256; ++i) {
    auto tag = table->allocate();
    ASSERT_TRUE(tag) << i;
    EXPECT_EQ((*tag)->index(), i);
    // The vector keeps the tags taken. A tag returns to its table when the last shared pointer to
    // it goes, so without this copy each round would get index 0 again.
    tags.push_back(*tag);
  }
  auto refused = table->allocate();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            ApiError(TovrekStatus::Exhausted,
                     "no stack tag is free: a process has 256, and a stack holds one from its creation until it is "
                     "destroyed and no poll is still running on it"));

  // The lowest free entry is taken; a tag released without minting keeps its generation.
  tags[17].reset();
  EXPECT_EQ(table->entry(17).state, StackTagTable::State::Free);
  auto reused = table->allocate();
  ASSERT_TRUE(reused);
  EXPECT_EQ((*reused)->index(), 17);
  // Nothing was minted under tag 17, so there are no old handles to guard against and its floor
  // stays at 1.
  EXPECT_EQ((*reused)->floor(), 1u);
}

TEST(StackTags, ReleaseRaisesTheFloorAboveEverythingMinted) {
  auto table = std::make_shared<StackTagTable>();
  auto tag = *table->allocate();
  EXPECT_EQ(tag->highest(), 0u);
  tag->raise_highest(5);
  // A lower value does not pull the mark down: after 5 and then 3 it is still 5.
  tag->raise_highest(3);
  EXPECT_EQ(tag->highest(), 5u);
  tag.reset();
  // The release stores highest + 1, here 5 + 1 = 6. The next holder starts with floor 6 and
  // highest 5, so a release without any minting would yield 6 again.
  EXPECT_EQ(table->entry(0).generation, 6u);
  auto next = *table->allocate();
  EXPECT_EQ(next->index(), 0);
  EXPECT_EQ(next->floor(), 6u);
  EXPECT_EQ(next->highest(), 5u);
}

TEST(StackTags, RetiredOnceItsGenerationsAreUsedUp) {
  auto table = std::make_shared<StackTagTable>();
  auto tag = *table->allocate();
  // With the last generation used there is no higher floor to give, so the release retires the
  // entry for good and the next allocation moves on to index 1.
  tag->raise_highest(kLastGeneration);
  tag.reset();
  EXPECT_EQ(table->entry(0).state, StackTagTable::State::Retired);
  EXPECT_EQ((*table->allocate())->index(), 1);
}

class Tables : public ::testing::Test {
 protected:
  std::shared_ptr<StackTagTable> tags_ = std::make_shared<StackTagTable>();
};

// handle_for first looks for a live entry with the value and mints only if there is none, so
// callers may ask repeatedly without using up slots.
TEST_F(Tables, HandleForTheSameValueTwiceIsTheSameHandle) {
  HandleTable calls(HandleKind::Call, *tags_->allocate());
  auto first = calls.handle_for(42, "no room for another call on this stack");
  auto second = calls.handle_for(42, "no room for another call on this stack");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  auto other = calls.handle_for(43, "no room for another call on this stack");
  EXPECT_NE(*other, *first);
  EXPECT_EQ(*calls.lookup(*first), 42u);
  EXPECT_EQ(*calls.lookup(*other), 43u);
}

TEST_F(Tables, ReleaseThenMintReusesTheIndexOneGenerationHigher) {
  HandleTable calls(HandleKind::Call, *tags_->allocate());
  TovrekHandle h = *calls.handle_slot_allocate(7, "full");
  // Releases by value, not by handle. The slot's generation moves on, so the old handle stays
  // refused even when the slot is filled again.
  calls.release(7);
  EXPECT_EQ(calls.lookup(h).error(), kGone);
  TovrekHandle again = *calls.handle_slot_allocate(8, "full");
  EXPECT_EQ(decode_handle(again).index, decode_handle(h).index);
  EXPECT_EQ(decode_handle(again).generation, decode_handle(h).generation + 1);
  EXPECT_EQ(calls.lookup(h).error(), kGone);
  EXPECT_EQ(*calls.lookup(again), 8u);
  // The second minting used generation 2, and the table reports it to the tag, from which the next
  // stack's floor is worked out.
  EXPECT_EQ(calls.tag()->highest(), 2u);
}

// A value held by several live entries answers with the lowest of them, and
// a release, a take, a fill and an unreserve each move what is found.
TEST_F(Tables, AValueHeldTwiceIsFoundAtItsLowestLiveEntry) {
  HandleTable calls(HandleKind::Call, *tags_->allocate());
  TovrekHandle low = *calls.handle_slot_allocate(5, "full");
  // handle_slot_allocate does not search for the value first, so a second entry for 5 appears in
  // the next slot.
  TovrekHandle high = *calls.handle_slot_allocate(5, "full");
  TovrekHandle other = *calls.handle_slot_allocate(6, "full");
  EXPECT_EQ(*calls.handle_for(5, "full"), low);
  // Frees one entry, the lowest, and leaves the other holder of 5 alive.
  calls.release(5);
  EXPECT_EQ(calls.lookup(low).error(), kGone);
  EXPECT_EQ(*calls.handle_for(5, "full"), high);
  // Takes by handle, which removes the last entry for 5, so the next handle_for has to mint.
  EXPECT_EQ(*calls.take(high), 5u);
  TovrekHandle fresh = *calls.handle_for(5, "full");  // minted again, in the slot freed last
  EXPECT_EQ(decode_handle(fresh).index, decode_handle(high).index);
  EXPECT_EQ(*calls.handle_for(6, "full"), other);

  // A reserved slot holds the empty value until its fill.
  TovrekHandle reserved = *calls.reserve("full");
  EXPECT_EQ(*calls.handle_for(0, "full"), reserved);
  calls.fill(reserved, 9);
  EXPECT_EQ(*calls.handle_for(9, "full"), reserved);
  // The fill moved the reserved slot from 0 to 9, so 0 is held by nobody and a separate entry is
  // minted.
  TovrekHandle zero = *calls.handle_for(0, "full");
  EXPECT_NE(zero, reserved);
  // For a moment two entries hold 0. Undoing the reservation must take out its own entry and leave
  // the older one findable.
  calls.unreserve(*calls.reserve("full"));
  EXPECT_EQ(*calls.handle_for(0, "full"), zero);
  calls.release(9);
  EXPECT_EQ(calls.lookup(reserved).error(), kGone);
  // The slot may come back, but with a higher generation, so the handle differs from the released
  // one.
  EXPECT_NE(*calls.handle_for(9, "full"), reserved);
}

TEST_F(Tables, TakeReleasesAndAnswersTheValueOnce) {
  HandleTable accounts(HandleKind::Account, *tags_->allocate());
  TovrekHandle h = *accounts.handle_slot_allocate(3, "no room for another account on this stack");
  EXPECT_EQ(*accounts.take(h), 3u);
  EXPECT_EQ(accounts.take(h).error(), kGone);
  EXPECT_EQ(accounts.lookup(h).error(), kGone);
}

TEST_F(Tables, EveryRefusal) {
  // Both tables use one tag, so the first handles of each match in generation, tag and index. Only
  // the kind keeps an account from being taken for a call.
  auto tag = *tags_->allocate();
  HandleTable accounts(HandleKind::Account, tag);
  HandleTable calls(HandleKind::Call, tag);
  TovrekHandle account = *accounts.handle_slot_allocate(1, "full");
  TovrekHandle call = *calls.handle_slot_allocate(1, "full");
  HandleFields f = decode_handle(account);

  EXPECT_EQ(accounts.lookup(TOVREK_HANDLE_NONE).error(), kNotAHandle);
  EXPECT_EQ(accounts.lookup((uint64_t{1} << 36) | (uint64_t{12} << 32)).error(), kNotAHandle);
  EXPECT_EQ(accounts.lookup(call).error(),
            ApiError(TovrekStatus::InvalidHandle, "this handle names a call, and that is not what was asked for here"));
  // A table knows its own stack's tag, so a foreign tag gets the answer about another stack. The
  // registry treats a wrong tag as no handle at all.
  EXPECT_EQ(accounts.lookup(encode_handle(f.generation, HandleKind::Account, f.tag + 1, f.index)).error(),
            kOtherStack);
  EXPECT_EQ(accounts.lookup(encode_handle(f.generation, HandleKind::Account, f.tag, 5)).error(), kNotAHandle);
  EXPECT_EQ(accounts.lookup(encode_handle(f.generation + 1, HandleKind::Account, f.tag, f.index)).error(), kGone);
}

TEST_F(Tables, FloorsTellAStackFromTheEarlierStackOnItsTag) {
  TovrekHandle old_account;
  {
    HandleTable accounts(HandleKind::Account, *tags_->allocate());
    old_account = *accounts.handle_slot_allocate(1, "full");
    accounts.release(1);
    // Reuses index 0 with generation 2, the highest this stack mints, so the floor left behind is
    // 3.
    accounts.handle_slot_allocate(2, "full");  // generation 2 on index 0
  }
  // The tag is released with the table; the next stack gets it with a higher floor.
  auto tag = *tags_->allocate();
  EXPECT_EQ(tag->index(), decode_handle(old_account).tag);
  EXPECT_EQ(tag->floor(), 3u);
  HandleTable accounts(HandleKind::Account, tag);
  TovrekHandle fresh = *accounts.handle_slot_allocate(1, "full");
  // The new handle has the same tag and index as the old one, so the generation is all that tells
  // the two stacks apart.
  EXPECT_EQ(decode_handle(fresh).index, decode_handle(old_account).index);
  EXPECT_EQ(decode_handle(fresh).generation, 3u);
  // Generation 1 lies below the floor of 3, so it must come from the earlier stack and is not
  // reported as merely gone.
  EXPECT_EQ(accounts.lookup(old_account).error(), kOtherStack);
  // Generation 2 was the last the earlier stack minted and is still below the floor, which checks
  // the upper edge of that range.
  EXPECT_EQ(accounts.lookup(encode_handle(2, HandleKind::Account, tag->index(), 0)).error(), kOtherStack);
}

TEST_F(Tables, NoMintOnceTheFloorHasNoGenerationsLeft) {
  // A tag whose generations are all used up mints nothing.
  auto spent = std::make_shared<StackTag>(tags_, 200, kGenerationLimit);
  HandleTable accounts(HandleKind::Account, spent);
  auto refused = accounts.handle_slot_allocate(1, "no room for another account on this stack");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ApiError(TovrekStatus::Exhausted, "no room for another account on this stack"));
  // The refusal carries whatever text the caller passed, so each export can word its own message.
  auto also = accounts.handle_for(1, "no room for another call on this stack");
  ASSERT_FALSE(also);
  EXPECT_EQ(also.error().message, "no room for another call on this stack");
}

TEST_F(Tables, AReservedSlotRefusesBeforeTheWorkAndComesBackUnspent) {
  // A full table: the work that would give the value never runs.
  auto spent = std::make_shared<StackTag>(tags_, 201, kGenerationLimit);
  HandleTable full(HandleKind::MessageSend, spent);
  bool ran = false;
  auto refused = mint_reserved(full, "this stack has handed out every message handle it has room for",
                               [&]() -> Result<uint32_t, ApiError> { return ran = true, 5u; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, TovrekStatus::Exhausted);
  EXPECT_FALSE(ran);

  // Refused work gives its slot back with the generation it had: the next
  // handle is the one the refused work would have had.
  HandleTable sends(HandleKind::MessageSend, *tags_->allocate());
  TovrekHandle kept = *sends.handle_slot_allocate(1, "full");
  // When the work fails, its slot is given back unspent. A release would raise the generation;
  // this does not, so the next handle has index 1 and the same generation as the one in slot 0.
  auto failed = mint_reserved(sends, "full", [] () -> Result<uint32_t, ApiError> {
    return make_unexpected(ApiError(TovrekStatus::Busy, "already waiting"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, TovrekStatus::Busy);
  auto made = mint_reserved(sends, "full", [] () -> Result<uint32_t, ApiError> { return 7u; });
  ASSERT_TRUE(made);
  EXPECT_EQ(decode_handle(*made).index, 1u);
  EXPECT_EQ(decode_handle(*made).generation, decode_handle(kept).generation);
  EXPECT_EQ(*sends.lookup(*made), 7u);
  EXPECT_EQ(*sends.lookup(kept), 1u);
}

TEST_F(Tables, DialogTableKeepsTwoValues) {
  DialogHandleTable dialogs(HandleKind::PendingDialog, *tags_->allocate());
  // The pair as a whole is the key: {4, 10} shares its first value with {4, 9} and still gets a
  // handle of its own.
  TovrekHandle h = *dialogs.handle_for({4, 9}, "full");
  EXPECT_EQ(*dialogs.handle_for({4, 9}, "full"), h);
  EXPECT_NE(*dialogs.handle_for({4, 10}, "full"), h);
  EXPECT_EQ(*dialogs.lookup(h), std::make_pair(4u, 9u));
  dialogs.release({4, 9});
  EXPECT_EQ(dialogs.lookup(h).error(), kGone);
}

TEST_F(Tables, TablesOfOneStackShareItsHighestGeneration) {
  auto tag = *tags_->allocate();
  {
    HandleTable calls(HandleKind::Call, tag);
    HandleTable subscriptions(HandleKind::Subscription, tag);
    // Each round mints and releases on the same slot, using generations 1 to 4. The subscription
    // table gets no further than generation 1.
    for (int i = 0; i < 4; ++i) {
      calls.handle_slot_allocate(1, "full");
      calls.release(1);
    }
    subscriptions.handle_slot_allocate(1, "full");
  }
  // The tag keeps the maximum over both tables. If the lower table could overwrite it, the next
  // floor would be 2 and old call handles could pass for new ones.
  EXPECT_EQ(tag->highest(), 4u);
  // The tables in the block have already let go of the tag, so this drops the last reference and
  // the entry is released with 4 + 1 = 5.
  tag.reset();
  EXPECT_EQ(tags_->entry(0).generation, 5u);
}

// The least a stack needs for both resolvers: the frame base and an audio_engine() that answers
// null until a test sets the engine.
struct ResolvableStack : FrameStack {
  ResolvableStack() : FrameStack(Instant(), std::make_shared<BasicFrameLog>()) {}
  std::shared_ptr<int> audio_engine() const { return engine; }
  std::shared_ptr<int> engine;
};

TEST(ResolveStackHandle, FrameCheckThenRegistryLookup) {
  HandleRegistry<ResolvableStack> registry(HandleKind::Stack);
  TovrekHandle h = *registry.insert(std::make_shared<ResolvableStack>(), 0, "no room for another stack");
  EXPECT_TRUE(resolve_stack_handle(registry, h));
  {
    FrameList::Entry frame(h);
    // The handle itself is good, as the line before the block shows; the refusal comes from the
    // frame entry on this thread.
    EXPECT_EQ(resolve_stack_handle(registry, h).error(), inside_stack_frame());
    // Audio exports make no frame check.
    EXPECT_TRUE(resolve_audio_engine(registry, h));
  }
  EXPECT_EQ(resolve_stack_handle(registry, TOVREK_HANDLE_NONE).error(), kNotAHandle);
}

TEST(ResolveAudioEngine, AnswersTheEngineOrNoneAndReleasesTheStack) {
  HandleRegistry<ResolvableStack> registry(HandleKind::Stack);
  auto stack = std::make_shared<ResolvableStack>();
  TovrekHandle h = *registry.insert(stack, 0, "no room for another stack");
  // A stack without an engine is a success holding a null pointer, not an error, so callers have
  // to check both levels.
  EXPECT_EQ(*resolve_audio_engine(registry, h), nullptr);
  stack->engine = std::make_shared<int>(7);
  auto engine = resolve_audio_engine(registry, h);
  ASSERT_TRUE(engine && *engine);
  EXPECT_EQ(**engine, 7);
  // The engine is still held here, yet the resolver has dropped its own reference to the stack.
  // Holding an engine therefore does not delay the teardown of its stack.
  EXPECT_EQ(stack.use_count(), 2);  // ours and the registry's
  registry.remove(h);
  EXPECT_EQ(resolve_audio_engine(registry, h).error(), kGone);
}

}  // namespace
}  // namespace tovrek::ffi
