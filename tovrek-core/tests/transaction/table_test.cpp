#include <gtest/gtest.h>

#include "../headers/message_fixture.hpp"
#include "tovrek-core/transaction/indexes.hpp"
#include "tovrek-core/transaction/table.hpp"

namespace tovrek::core {
namespace {

using testing::message;

}  // namespace

// Moves a slot straight to a generation, as that many reuses would.
struct TransactionTableTestAccess {
  template <class Record>
  static void age(TransactionTable<Record>& table, uint32_t index, uint32_t generation) {
    table.slots_.at(index).generation = generation;
  }
};

namespace {

TEST(TransactionTable, ReleasedHandlesStayDeadAfterReuse) {
  TransactionTable<int> t;
  SlotHandle a = t.insert(10);
  SlotHandle b = t.insert(20);
  EXPECT_EQ(a, (SlotHandle{0, 0}));
  EXPECT_EQ(b, (SlotHandle{1, 0}));
  EXPECT_EQ(t.live(), 2u);

  EXPECT_EQ(t.remove(a), 10);
  EXPECT_EQ(t.remove(a), std::nullopt);  // stale: nothing happens
  EXPECT_EQ(t.live(), 1u);

  SlotHandle c = t.insert(30);
  EXPECT_EQ(c, (SlotHandle{0, 1}));  // same slot, generation + 1
  EXPECT_EQ(t.get(a), nullptr);
  ASSERT_NE(t.get(c), nullptr);
  EXPECT_EQ(*t.get(c), 30);
  EXPECT_EQ(t.get(SlotHandle{9, 0}), nullptr);
}

TEST(TransactionTable, FreeSlotsAreReusedLastInFirstOut) {
  TransactionTable<int> t;
  auto a = t.insert(1), b = t.insert(2), c = t.insert(3);
  t.remove(a);
  t.remove(c);
  EXPECT_EQ(t.insert(4).index, c.index);
  EXPECT_EQ(t.insert(5).index, a.index);
  EXPECT_EQ(t.insert(6).index, 3u);
  EXPECT_EQ(*t.get(b), 2);
}

TEST(TransactionTable, SlotAtLastGenerationIsRetired) {
  TransactionTable<int> t;
  auto a = t.insert(1);
  TransactionTableTestAccess::age(t, a.index, 0xFFFFFFFF);
  SlotHandle last{a.index, 0xFFFFFFFF};
  EXPECT_EQ(t.remove(last), 1);
  EXPECT_EQ(t.slots()[a.index].generation, 0xFFFFFFFFu);
  EXPECT_EQ(t.insert(2).index, 1u);  // a new slot, never the retired one
  EXPECT_EQ(t.get(last), nullptr);
}

TEST(ClientIndex, SecondInsertUnderAKeyReturnsTheFirstHandle) {
  ClientIndex index({5, 6});
  TransactionId first(TransactionKind::NonInviteClient, 0, 0);
  TransactionId second(TransactionKind::NonInviteClient, 1, 0);
  EXPECT_EQ(index.insert({"z9hG4bK1", "OPTIONS"}, first), std::nullopt);
  EXPECT_EQ(index.insert({"z9hG4bK1", "OPTIONS"}, second), first);
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.find({"z9hG4bK1", "OPTIONS"}), second);
  EXPECT_EQ(index.find({"z9hG4bK1", "INVITE"}), std::nullopt);
}

RawMessage table_invite(std::string_view uri, std::string_view to = "To: <sip:bob@b.example>") {
  return message("INVITE " + std::string(uri) + " SIP/2.0",
                 {"Via: SIP/2.0/UDP h;branch=z9hG4bK1", "From: <sip:a@a>;tag=F", to, "Call-ID: c",
                  "CSeq: 1 INVITE"});
}

TEST(MergedIndex, SeesATagLessRepeatWithAnEquivalentRequestUri) {
  MergedIndex index({1, 1});
  index.record(table_invite("sip:bob@b.example;transport=udp").view());
  EXPECT_TRUE(index.seen(table_invite("sip:bob@b.example;transport=udp").view()));
  EXPECT_TRUE(index.seen(table_invite("sip:bob@B.EXAMPLE;Transport=UDP").view()));
  EXPECT_FALSE(index.seen(table_invite("sip:carol@b.example").view()));
  EXPECT_FALSE(index.seen(table_invite("sip:bob@b.example;transport=udp", "To: <sip:bob@b.example>;tag=x").view()));

  index.forget(table_invite("sip:bob@b.example;transport=udp").view());
  EXPECT_EQ(index.size(), 0u);
  EXPECT_FALSE(index.seen(table_invite("sip:bob@b.example;transport=udp").view()));
}

TEST(TransactionId, TextForms) {
  EXPECT_EQ(to_string(TransactionId(TransactionKind::InviteClient, 3, 1)), "INVITE client#3.1");
  EXPECT_EQ(to_string(NonInviteServerHandle{7, 0}), "non-INVITE server#7.0");
  EXPECT_EQ(to_string(InviteServerHandle{0, 2}), "INVITE server#0.2");
  EXPECT_EQ(to_string(NonInviteClientHandle{1, 1}), "non-INVITE client#1.1");
}

}  // namespace
}  // namespace tovrek::core
