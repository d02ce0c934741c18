// Carrying a live binding across the end of a stack: freeze writes it into
// the host's buffer, thaw puts it back into an account of a later stack.
// The bytes are the registration usage's; only the buffer rules live here.
#include <cstring>

#include "tovrek-ffi/account/account_frame.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ua/registration/registration_commands.hpp"
#include "tovrek-ua/registration/snapshot.hpp"

namespace tovrek::ffi {
namespace {

// InvalidArgument is the starting value and stays for each kind not picked out below, so a kind
// added later gets it too until it has a line of its own. The text comes from the error itself in
// every case.
ApiError snapshot_refusal_status(const ua::SnapshotError& error) {
  using K = ua::SnapshotError::Kind;
  TovrekStatus status = TovrekStatus::InvalidArgument;
  if (error.kind == K::NewerVersion) status = TovrekStatus::UnsupportedVersion;
  if (error.kind == K::NeverRegisters) status = TovrekStatus::NotSupported;
  return ApiError(status, ua::to_string(error));
}

// Length is judged before the pointer, so a null snapshot with an excessive length is told about
// the length. A span that is returned holds at least one byte.
Result<ByteSpan, ApiError> read_snapshot_argument(const uint8_t* snapshot, size_t length) {
  if (length > kMaxArgumentBytes) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                     "{} says it is {} bytes, which is longer than this ABI accepts", "snapshot", length));
  }
  if (snapshot == nullptr && length != 0) {
    return make_unexpected(
        api_error(TovrekStatus::InvalidArgument, "{} is null and says it is {} bytes long", "snapshot", length));
  }
  if (length == 0) {
    return make_unexpected(
        ApiError(TovrekStatus::InvalidArgument, "snapshot is empty, and there is nothing in no bytes to restore"));
  }
  return ByteSpan(snapshot, length);
}

// A host can ask for the size first: a null buffer with capacity 0 is accepted, and *out_len then
// receives the length along with BufferTooSmall. Each call freezes anew at the now_ms it is given,
// so the second call still has to check its room.
Result<void, ApiError> account_freeze(TovrekHandle stack, TovrekHandle account, uint8_t* buffer, size_t capacity,
                                      size_t* out_len, uint64_t now_ms) {
  // The snapshot is copied out under the mutex: the host's buffer is its
  // own, and the refusal for room is recorded like any other.
  return enter_account(
      stack, account, StackCall{}, [&](ApiStack& s, ua::AccountId id, const StackFrameContext&) -> Result<void, ApiError> {
        // now_ms counts from the stack clock's base, not from any calendar date. The addition is
        // checked because a host may pass any 64-bit number, and a sum past the clock's range must
        // be refused, not used as a time.
        auto at = s.clock().base.checked_add(Duration::from_millis(now_ms));
        if (!at) {
          return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                           "now_ms is {}, which is further ahead than a clock reaches", now_ms));
        }
        // The freeze comes before the buffer is examined, so an account with nothing to write down
        // answers WrongState even if the buffer arguments are wrong as well.
        auto bytes = s.inner().stack.registration_commands().freeze(id, *at);
        if (!bytes) {
          return make_unexpected(ApiError(TovrekStatus::WrongState,
                                          "this account has no registration worth writing down: it has never "
                                          "registered, it never will, or the binding it had is gone"));
        }
        if (buffer == nullptr && capacity != 0) {
          return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "buffer is null and capacity is not zero"));
        }
        // Written ahead of the room check so that a refused call still reports the size. For a
        // snapshot of 120 bytes and a capacity of 64, *out_len becomes 120, the status is
        // BufferTooSmall and the buffer is left alone. A null out_len is allowed.
        if (out_len != nullptr) *out_len = bytes->size();
        if (capacity < bytes->size()) {
          return make_unexpected(api_error(TovrekStatus::BufferTooSmall,
                                           "{} bytes are needed to hold this and {} were given", bytes->size(),
                                           capacity));
        }
        // An empty snapshot would pass the room check with a null buffer and capacity 0, and
        // memcpy must not be given a null pointer even for zero bytes.
        if (!bytes->empty()) std::memcpy(buffer, bytes->data(), bytes->size());
        return {};
      });
}

// The two times are separate inputs: elapsed_ms is passed to the thaw as a duration, now_ms as a
// point on this stack's clock. The snapshot argument is checked before the stack is entered.
Result<void, ApiError> account_thaw(TovrekHandle stack, TovrekHandle account, const uint8_t* snapshot,
                                    size_t snapshot_len, uint64_t elapsed_ms, uint64_t now_ms) {
  auto bytes = read_snapshot_argument(snapshot, snapshot_len);
  if (!bytes) return make_unexpected(std::move(bytes.error()));
  // The body takes its time from frame.now, so now_ms has to be handed to StackCall here; the
  // freeze above works out its own time instead.
  return enter_account(stack, account, StackCall{.now_ms = now_ms},
                       [&](ApiStack& s, ua::AccountId id, const StackFrameContext& frame) -> Result<void, ApiError> {
                         auto thawed = s.inner().stack.registration_commands().thaw(
                             id, *bytes, Duration::from_millis(elapsed_ms), *frame.now);
                         if (!thawed) return make_unexpected(snapshot_refusal_status(thawed.error()));
                         return {};
                       });
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_account_freeze(TovrekHandle stack, TovrekHandle account, uint8_t* buffer,
                                                         size_t capacity, size_t* out_len, uint64_t now_ms) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::account_freeze(stack, account, buffer, capacity, out_len, now_ms); });
}

extern "C" TOVREK_API TovrekStatus tovrek_account_thaw(TovrekHandle stack, TovrekHandle account,
                                                       const uint8_t* snapshot, size_t snapshot_len,
                                                       uint64_t elapsed_ms, uint64_t now_ms) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::account_thaw(stack, account, snapshot, snapshot_len, elapsed_ms, now_ms); });
}
