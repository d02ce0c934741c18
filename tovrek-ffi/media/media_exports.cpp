// Media handles and the call's network side: minting and releasing handles,
// datagrams in, datagrams and reports out.
#include <cstring>
#include <optional>
#include <vector>

#include "tovrek-ffi/call/call_frame.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/media/media_frame.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/media_outputs.hpp"
#include "tovrek-ffi/runtime/media_packet.hpp"
#include "tovrek/session/media_flow.hpp"

namespace tovrek::ffi {
namespace {

// RTCP may come as a compound larger than any RTP packet the call takes.
constexpr size_t kMediaRtpLimit = 1500;
constexpr size_t kMediaRtcpLimit = 8192;

// The kind of packet is read from the second byte: with its top bit dropped, values 64 to 95 are
// RTCP's where RTP and RTCP share a port. A sender report's 200 is 0xC8, and 0xC8 & 0x60 is 0x40,
// so it may run to 8192 bytes, while an RTP payload type of 0 gives 0 and stays at 1500. A length
// below 2 has no second byte to look at and takes the RTP limit.
size_t media_receive_limit(const uint8_t* data, size_t len) {
  return len >= 2 && (data[1] & 0x60) == 0x40 ? kMediaRtcpLimit : kMediaRtpLimit;
}

[[gnu::cold, gnu::noinline]] ApiError datagram_length_refused(size_t data_len, size_t limit) {
  return api_error(TovrekStatus::InvalidArgument, "data says it is {} bytes, and a datagram is 1 to {}", data_len,
                   limit);
}

// The memo's address when the host names the same source text again. Under
// the registry's mutex.
std::optional<SocketAddress> remembered_source(const SourceMemo& memo, std::string_view text) noexcept {
  // Comparing the lengths first keeps memcmp within both texts; the memo's length never passes its
  // array, as read_new_source keeps only texts that fit.
  if (text.size() == memo.length && std::memcmp(text.data(), memo.text.data(), text.size()) == 0)
    return memo.address;
  return std::nullopt;
}

// Reads a source text the memo does not hold and keeps it on the handle; the
// host names the same source datagram after datagram.
[[gnu::cold, gnu::noinline]] Result<SocketAddress, ApiError> read_new_source(TovrekHandle media, std::string_view text) {
  // The text is parsed before the registry's mutex is taken, so other handles wait only for the
  // short copy below. The caller already holds the session's mutex here; MediaFrame lets the
  // registry's go before it locks a session, and that order has to stay or the two could deadlock.
  auto source = read_address_argument(text.data(), text.size(), "from");
  // An address whose text is too long for the memo still serves this datagram, but is parsed again
  // for the next one.
  if (source && text.size() <= sizeof(SourceMemo::text)) {
    // A handle released meanwhile keeps nothing.
    (void)call_media_entries().with_current(media, [&](const CallMediaEntry& entry) noexcept {
      // Text, length and address change under one hold of the mutex, so a peek from another thread
      // never pairs one source's text with another's address.
      SourceMemo& memo = entry.last_source;
      std::memcpy(memo.text.data(), text.data(), text.size());
      memo.length = text.size();
      memo.address = *source;
      return true;
    });
  }
  return source;
}

using MediaPoll = std::optional<audio::SessionPacket> (*)(session::MediaSession&, Instant);

Result<void, ApiError> poll_media_packet(TovrekHandle media, uint64_t now_ms, TovrekMediaPacket* packet,
                                         MediaPoll poll) {
  // The host's struct is checked before the session is entered, so a refused one costs no packet.
  // The poll then fills a copy, and the host's struct is written only once the frame has
  // succeeded.
  auto copy = prepare_media_packet(packet);
  if (!copy) [[unlikely]] return make_unexpected(std::move(copy.error()));
  auto done = enter_media(media, now_ms,
                          [&](session::MediaSession& s, const MediaFrameContext& frame) -> Result<void, ApiError> {
                            return fill_media_packet(*copy, poll(s, *frame.now));
                          });
  if (!done) [[unlikely]] return done;
  return write_back_media_packet(packet, *copy);
}

Result<void, ApiError> call_media(TovrekHandle stack, TovrekHandle call, TovrekHandle* out_media) {
  // Nothing here looks for a handle the call already has: asking twice inserts two entries, and
  // each needs its own release.
  if (out_media == nullptr) return make_unexpected(null_call_output("out_media"));
  uint8_t tag = 0;
  auto entry = enter_call(stack, call, StackCall{},
                          [&](ApiStack& s, ua::CallHandle id,
                              const StackFrameContext& frame) -> Result<std::shared_ptr<CallMediaEntry>, ApiError> {
                            std::weak_ptr<session::SharedMediaSession> session = s.inner().stack.media_session(id);
                            // The strong reference lasts only as long as this lambda, to prove
                            // that the session exists while its address is taken. The entry keeps
                            // the weak one, so a handle the host forgets does not hold the media
                            // alive.
                            const std::shared_ptr<session::SharedMediaSession> live = session.lock();
                            if (!live) return make_unexpected(call_has_no_media());
                            tag = s.inner().tag->index();
                            // Plain new reaches the entry's own operator new and so its pool;
                            // std::make_shared would go past it.
                            return std::shared_ptr<CallMediaEntry>(
                                new CallMediaEntry{std::move(session), &live->session(), frame.handle, s.clock().base,
                                                   s.audio_engine() != nullptr, {}});
                          });
  if (!entry) return make_unexpected(std::move(entry.error()));
  // Minted outside the stack mutex: the registry's is never held with it.
  auto minted = call_media_entries().insert(std::move(*entry), tag, "no room for another media handle");
  if (!minted) return make_unexpected(std::move(minted.error()));
  *out_media = *minted;
  return {};
}

Result<void, ApiError> media_release(TovrekHandle media) {
  // This does not go through enter_media, so a handle can still be released after its media has
  // ended. The entry holds the session weakly, and dropping it does not end the media.
  auto taken = call_media_entries().remove(media);
  if (!taken) return make_unexpected(std::move(taken.error()));
  return {};
}

Result<void, ApiError> media_receive_datagram(TovrekHandle media, const uint8_t* data, size_t data_len,
                                              const char* from, size_t from_len, uint64_t now_ms,
                                              uint32_t* out_outcome) {
  if (data == nullptr) [[unlikely]] return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "data is null"));
  const size_t limit = media_receive_limit(data, data_len);
  if (data_len == 0 || data_len > limit) [[unlikely]] return make_unexpected(datagram_length_refused(data_len, limit));
  auto text = read_required_text(from, from_len, "from");
  if (!text) [[unlikely]] return make_unexpected(std::move(text.error()));
  uint32_t outcome = 0;
  // Filled by the peek, which MediaFrame runs before the body, when the memo already holds this
  // text. The body parses only if it is still empty.
  std::optional<SocketAddress> source;
  auto done = enter_media(
      media, now_ms,
                          [&](session::MediaSession& s, const MediaFrameContext& frame) -> Result<void, ApiError> {
                            if (!source) [[unlikely]] {
                              auto read = read_new_source(media, *text);
                              if (!read) [[unlikely]] return make_unexpected(std::move(read.error()));
                              source = *read;
                            }
                            // SRTP unprotects in place, and the host's bytes are only lent to read.
                            thread_local std::vector<uint8_t> datagram;
                            // The buffer keeps its capacity from one datagram to the next, and
                            // each thread has its own. A nested media frame on the same thread is
                            // refused, so no second call can overwrite it while it is in use.
                            datagram.assign(data, data + data_len);
                            outcome =
                                static_cast<uint32_t>(session::media_receive(s, datagram, *source, *frame.now).kind);
                            return {};
                          },
      [&](const CallMediaEntry& entry) noexcept { source = remembered_source(entry.last_source, *text); });
  if (!done) [[unlikely]] {
    // A source that is no address is refused before anything of the handle.
    if (auto source = read_address_argument(from, from_len, "from"); !source)
      return make_unexpected(std::move(source.error()));
    return done;
  }
  // The outcome is written only on success, and a host that does not want it may pass null.
  if (out_outcome != nullptr) *out_outcome = outcome;
  return {};
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_call_media(TovrekHandle stack, TovrekHandle call, TovrekHandle* out_media) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::call_media(stack, call, out_media); });
}

extern "C" TOVREK_API TovrekStatus tovrek_media_release(TovrekHandle media) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::media_release(media); });
}

extern "C" TOVREK_API TovrekStatus tovrek_media_receive(TovrekHandle media, const uint8_t* data, size_t data_len,
                                                        const char* from, size_t from_len, uint64_t now_ms,
                                                        uint32_t* out_outcome) {
  return tovrek::ffi::run_export([&] {
    return tovrek::ffi::media_receive_datagram(media, data, data_len, from, from_len, now_ms, out_outcome);
  });
}

// This and the RTCP poll share one path and differ only in the session function they hand to it.
extern "C" TOVREK_API TovrekStatus tovrek_media_poll_transmit(TovrekHandle media, uint64_t now_ms,
                                                              TovrekMediaPacket* packet) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::poll_media_packet(media, now_ms, packet, &tovrek::session::media_poll_transmit); });
}

extern "C" TOVREK_API TovrekStatus tovrek_media_poll_rtcp(TovrekHandle media, uint64_t now_ms,
                                                          TovrekMediaPacket* packet) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::poll_media_packet(media, now_ms, packet, &tovrek::session::media_poll_rtcp); });
}
