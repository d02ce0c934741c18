#pragma once
// The frame of the call-media exports. A media handle names a call's media in
// the process-wide call-media registry, not in its stack: the exports take no
// stack mutex, only the call's session mutex, blocking, on any thread.
//
//   return run_export([&]() -> Result<void, ApiError> {
//     ... checks that need no handle ...
//     return enter_media(media, now_ms, [&](engine::MediaSession& s, const MediaFrameContext& frame)
//                                           -> Result<void, ApiError> { ... });
//   });
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "tovrek-base/reentry_guard.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/runtime/handle_registry.hpp"
#include "tovrek-ffi/runtime/status.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek/engine/guarded.hpp"
#include "tovrek/session/media_session.hpp"
#include "tovrek/session/slab_pool.hpp"

namespace tovrek::ffi {

struct StackInner;

// The source text the host named last on a handle, with its address: a host
// names the same source datagram after datagram.
struct SourceMemo {
  // The length and the address ahead of the text, so a datagram's check reads
  // them with the entry's own fields.
  size_t length = 0;
  SocketAddress address;
  std::array<char, TOVREK_ADDRESS_BYTES> text{};
};

// What a media handle names; never changes once minted but for its memo, and
// never keeps the session alive. On a line of its own, apart from its
// reference counts, which no export reads: what every export reads is on the
// first line, with the memo's length.
struct alignas(64) CallMediaEntry {
  std::weak_ptr<session::SharedMediaSession> session;
  // Where the session was at minting, only ever prefetched: read beside the
  // weak reference, it lets the session's lines load while the reference
  // counts are reached. A prefetch never faults, so one of a session that has
  // gone does no harm.
  const session::MediaSession* session_hint = nullptr;
  TovrekHandle stack = TOVREK_HANDLE_NONE;
  Instant base_instant;  // what a now_ms of 0 stands for on the minting stack
  bool device_mode = false;
  mutable SourceMemo last_source;  // only with the registry's mutex held

  // From a pool of their own: many calls' entries share a few pages.
  static void* operator new(size_t bytes, std::align_val_t) { return session::slab_pool_for(bytes).allocate(); }
  static void operator delete(void* entry, std::align_val_t) noexcept {
    session::slab_pool_for(sizeof(CallMediaEntry)).deallocate(entry);
  }
};

inline HandleRegistry<CallMediaEntry>& call_media_entries() { return call_media_registry<CallMediaEntry>(); }

// What an export takes from its handle's entry, under the registry's mutex:
// its own reference to the session (null once the media has ended) and the
// entry's fixed fields. The entry itself is not held past the mutex.
struct MediaReach {
  std::shared_ptr<session::SharedMediaSession> shared;
  Instant base_instant;
  TovrekHandle stack = TOVREK_HANDLE_NONE;
  bool device_mode = false;
};

inline MediaReach reach_media(const CallMediaEntry& entry) noexcept {
  return MediaReach{entry.session.lock(), entry.base_instant, entry.stack, entry.device_mode};
}

// Asks for the lines an export's frame reads of the session the entry was
// minted for: the shared object's own fields just ahead of the session (its
// poison flag and deadline) and the session's frame lines. Changes nothing.
inline void prefetch_media(const CallMediaEntry& entry) noexcept {
  const session::MediaSession* const hint = entry.session_hint;
  __builtin_prefetch(reinterpret_cast<const char*>(hint) - 1);
  hint->prefetch_frame_lines();
}

struct NoPeek {
  void operator()(const CallMediaEntry&) const noexcept {}
};

struct MediaFrameContext {
  // The stack's audio runs in device mode.
  bool device_mode = false;
  // The instant of now_ms, for the exports that take one.
  std::optional<Instant> now;
};

ApiError media_ended();
// A call without a media session of this stack's: no media address of its
// own, or no settled negotiation yet.
ApiError call_has_no_media();
ApiError media_reentered();
// Status 1 for a now_ms that no clock gets to.
[[gnu::cold]] ApiError now_ms_beyond_clock(uint64_t now_ms);
// base + now_ms, or status 1 when a clock never gets there.
inline Result<Instant, ApiError> media_instant(Instant base, uint64_t now_ms) {
  auto instant = base.checked_add(Duration::from_millis(now_ms));
  if (!instant) [[unlikely]]
    return make_unexpected(now_ms_beyond_clock(now_ms));
  return *instant;
}

// The call id behind a call handle whose media this stack runs; status 9
// for a call placed or answered with the host's own description. Under the
// stack mutex.
Result<ua::CallHandle, ApiError> resolve_media_call(const StackInner& inner, TovrekHandle call);

// What an export looks at in its handle's entry, under the registry's mutex;
// `run` is null for none.
struct MediaPeek {
  void (*run)(const CallMediaEntry&, void*) noexcept = nullptr;
  void* context = nullptr;
};

// The part of a media frame every export shares, out of line so that one
// copy of it serves them all: the checks, the entry's stack listed in this
// thread's frames, the session held, entered on this thread and locked, and
// the instant of now_ms. Everything is let go in the reverse order it was
// taken: the session mutex, the re-entry mark, the session, the frame mark.
class MediaFrame {
 public:
  MediaFrame(TovrekHandle media, std::optional<uint64_t> now_ms, MediaPeek peek);
  MediaFrame(const MediaFrame&) = delete;
  MediaFrame& operator=(const MediaFrame&) = delete;

  // Set when the frame was refused; the session is then not locked.
  std::optional<ApiError>& refusal() { return refusal_; }
  session::MediaSession& session() const { return **guard_; }
  const MediaFrameContext& context() const { return context_; }
  // The work in the frame returned (or there was none: the frame was
  // refused); a frame let go without it poisons the session's mutex.
  void returned() {
    if (guard_) guard_->returned();
  }

 private:
  std::optional<FrameList::Entry> listed_;
  std::shared_ptr<session::SharedMediaSession> shared_;
  std::optional<ReentryScope> entered_;
  std::optional<session::MediaSession::Guard> guard_;
  MediaFrameContext context_;
  std::optional<ApiError> refusal_;
};

// Runs `body(engine::MediaSession&, const MediaFrameContext&)` in a
// MediaFrame. `peek(const CallMediaEntry&)` runs on the entry under the
// registry's mutex, for a look at its memo.
template <class Body, class Peek = NoPeek>
auto enter_media(TovrekHandle media, std::optional<uint64_t> now_ms, Body&& body, Peek&& peek = {})
    -> std::invoke_result_t<Body, session::MediaSession&, const MediaFrameContext&> {
  using Look = std::remove_reference_t<Peek>;
  MediaPeek look;
  if constexpr (!std::is_same_v<std::remove_cv_t<Look>, NoPeek>) {
    static_assert(std::is_nothrow_invocable_v<Peek, const CallMediaEntry&>, "a peek runs under the registry's mutex");
    look = MediaPeek{[](const CallMediaEntry& entry, void* context) noexcept { (*static_cast<Look*>(context))(entry); },
                     const_cast<void*>(static_cast<const void*>(&peek))};
  }
  MediaFrame frame(media, now_ms, look);
  if (frame.refusal()) [[unlikely]] {
    frame.returned();
    return make_unexpected(std::move(*frame.refusal()));
  }
  auto result = std::forward<Body>(body)(frame.session(), frame.context());
  frame.returned();
  return result;
}

}  // namespace tovrek::ffi
