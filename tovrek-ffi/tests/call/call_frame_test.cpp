// The frame the call exports share: call handles looked up in the calls
// table (refusals recorded after the stack, the busy one not), outputs left
// alone on a refusal, left-over TURN clients dropped without a TURN side.
#include "testing/stack_internals.hpp"
#include "tovrek-ffi/call/call_frame.hpp"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovrek-ffi/tests/support/stack_fixture.hpp"
#include "tovrek/engine/engine.hpp"

using tovrek::stack::StackInternals;

namespace tovrek::ffi {
namespace {

using testing::last_error_text;

// The tests go through the same frame as a real call export, with a body that only notes which
// call it was given. Comparing the status, the output, the error text and the ring of recorded
// refusals then shows how far a handle got.
class CallFrameTest : public testing::StackFixture {
 protected:
  // A call export with the frame and a body that mints `minted`.
  uint32_t call_export(TovrekHandle call, TovrekHandle* out, uint64_t now_ms = 0) {
    // The lambda's error becomes the returned status and the thread's error text, while
    // write_call_output fills `out` only from a successful result.
    return run_export([&]() -> Result<void, ApiError> {
      return write_call_output(out, enter_call(handle, call, StackCall{.now_ms = now_ms},
                                               [&](ApiStack&, ua::CallHandle id, const StackFrameContext&)
                                                   -> Result<TovrekHandle, ApiError> {
                                                 seen = id;
                                                 return TovrekHandle{0x1234};
                                               }));
    });
  }
  // Filing an id in the calls table is enough to mint a handle, so no real call is needed. The id
  // is what the body later receives as its call. The guard holds the stack mutex until the
  // function returns.
  TovrekHandle file_call(uint32_t id) {
    auto guard = stack->stack_mutex().try_lock();
    return *stack->inner().calls.handle_slot_allocate(id, kNoRoomForCall);
  }
  // A copy is taken under the diagnostics mutex, so the entries can be looked at after the lock is
  // gone.
  std::vector<RefusalEntry> ring() {
    std::lock_guard lock(stack->diagnostics_mutex());
    return {stack->last_errors().entries().begin(), stack->last_errors().entries().end()};
  }

  // Stays empty until the body of call_export runs, which makes it proof that a refusal came
  // before the body.
  std::optional<ua::CallHandle> seen;
};

TEST_F(CallFrameTest, CallHandlesAreTestedInOrderAndTheirRefusalsRecorded) {
  const TovrekHandle live = file_call(41);
  const TovrekHandle gone = file_call(42);
  {
    auto guard = stack->stack_mutex().try_lock();
    // The slot is released after its handle was minted, so `gone` is well formed but its call no
    // longer exists.
    stack->inner().calls.release(42);
  }
  TovrekHandle other_stack = TOVREK_HANDLE_NONE;
  testing::StackEvents other_events;
  auto config = testing::stack_test_config(testing::record_stack_event, &other_events);
  ASSERT_EQ(tovrek_stack_create(&config, &other_stack), TOVREK_STATUS_OK) << last_error_text();
  const HandleFields fields = decode_handle(live);
  // Generation, tag and index are those of the live call and only the kind differs, so the refusal
  // can come from nothing but the kind.
  const TovrekHandle account = encode_handle(fields.generation, HandleKind::Account, fields.tag, fields.index);

  struct Case {
    const char* what;
    TovrekHandle handle;
    uint32_t status;
    std::string text;
  };
  // Each forged handle departs from the live one in the field under test. Index 99 lies past a
  // table in which two calls were filed, and the other stack's case borrows that stack's tag. A
  // forged handle is invalid, whereas the released one is stale.
  const std::vector<Case> cases{
      {"generation zero", encode_handle(0, HandleKind::Call, fields.tag, fields.index), TOVREK_STATUS_INVALID_HANDLE,
       "not a handle from this library"},
      {"an account handle", account, TOVREK_STATUS_INVALID_HANDLE,
       "this handle names an account, and that is not what was asked for here"},
      {"another stack's", encode_handle(fields.generation, HandleKind::Call, decode_handle(other_stack).tag, 0),
       TOVREK_STATUS_INVALID_HANDLE,
       "the handle was minted by another stack, and a handle names something only on the stack that minted it"},
      {"beyond the table", encode_handle(fields.generation, HandleKind::Call, fields.tag, 99),
       TOVREK_STATUS_INVALID_HANDLE, "not a handle from this library"},
      {"outlived its call", gone, TOVREK_STATUS_STALE_HANDLE, "what the handle named is gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The value 7 is neither TOVREK_HANDLE_NONE nor the minted 0x1234, so a write to the output on
    // a refusal would show.
    TovrekHandle out = 7;
    EXPECT_EQ(call_export(c.handle, &out), c.status);
    EXPECT_EQ(last_error_text(), c.text);
    EXPECT_EQ(out, 7u);
    ASSERT_FALSE(ring().empty());
    EXPECT_EQ(ring().back().message, c.text);
  }
  EXPECT_FALSE(seen);
  tovrek_stack_destroy(other_stack);

  TovrekHandle out = 7;
  // The live handle still works after all the refusals: the body sees id 41, the output is
  // replaced and the error text is cleared.
  EXPECT_EQ(call_export(live, &out, 30), TOVREK_STATUS_OK);
  EXPECT_EQ(seen, 41u);
  EXPECT_EQ(out, 0x1234u);
  EXPECT_EQ(last_error_text(), "");
}

TEST_F(CallFrameTest, ABusyStackIsRefusedAtOnceAndLeavesNoTrace) {
  const TovrekHandle live = file_call(5);
  const size_t recorded = ring().size();
  // The lock is taken here and kept while another thread tries the export, which has to fail at
  // once instead of waiting.
  auto held = stack->stack_mutex().try_lock();
  ASSERT_TRUE(held);
  auto other = std::async(std::launch::async, [&] {
    TovrekHandle out = 7;
    const uint32_t status = call_export(live, &out);
    // The error text is read inside the task, on the thread that made the call, before the result
    // is passed back.
    return std::make_tuple(status, last_error_text(), out);
  });
  // The result is awaited before the unlock. In the other order the export could find the mutex
  // free and succeed.
  auto [status, text, out] = other.get();
  held->unlock();
  EXPECT_EQ(status, TOVREK_STATUS_BUSY);
  EXPECT_EQ(text, "this stack is in use by a call on another thread");
  EXPECT_EQ(out, 7u);
  EXPECT_EQ(ring().size(), recorded);
  EXPECT_FALSE(seen);
}

TEST_F(CallFrameTest, LeftOverTurnClientsAreDroppedWithoutATurnSide) {
  auto guard = stack->stack_mutex().try_lock();
  StackInner& inner = stack->inner();
  // The handoff is put straight into the engine's list of returned relays, so no call has to run
  // and end first. Adopting must empty that list even though this stack has no TURN side to take
  // the client.
  StackInternals::engine(inner.stack).media.relay_returns.push_back(
      session::TurnRelayHandoff{nat::TurnClient(nat::TurnSettings{}), SocketAddress::parse("127.0.0.1:4000").value(),
                               SocketAddress::parse("127.0.0.1:3478").value()});
  adopt_call_relays(inner, Instant::from_parts(1000, 0));
  EXPECT_TRUE(StackInternals::engine(inner.stack).media.relay_returns.empty());
}

}  // namespace
}  // namespace tovrek::ffi
