// Real-time text on a call's own text socket (queued, polled out, taken in)
// and the state of the digits the call is dialling.
#include <string_view>

#include "tovrek-base/text.hpp"
#include "tovrek-ffi/media/media_frame.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ffi/runtime/media_outputs.hpp"
#include "tovrek-ffi/runtime/media_packet.hpp"

namespace tovrek::ffi {
namespace {

// The text is checked before the session is entered, so null, empty or badly encoded input is
// refused without the call being looked up. Null and zero length share one refusal: there is no
// way to send "nothing" and have it succeed.
Result<void, ApiError> media_send_text(TovrekHandle media, const char* text, size_t text_len) {
  if (text == nullptr || text_len == 0) return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "text is empty"));
  const std::string_view written(text, text_len);
  // Control characters are T.140's own (backspace, bell), so only the encoding is checked.
  if (!is_utf8(written)) return make_unexpected(ApiError(TovrekStatus::InvalidArgument, "text is not UTF-8"));
  // Sending takes no clock reading, hence std::nullopt for the time. The frame's `now` must
  // therefore not be read in this body, unlike in the poll and receive bodies below.
  return enter_media(media, std::nullopt,
                     [&](session::MediaSession& s, const MediaFrameContext&) -> Result<void, ApiError> {
                       auto queued = s.send_text(written);
                       // The engine's own error is mapped to an ABI status here, as the host only
                       // ever sees a TovrekStatus.
                       if (!queued) return make_unexpected(engine_error_to_status(queued.error()));
                       return {};
                     });
}

// Works on a prepared local copy of the host's packet: the copy is filled while the session is
// held and written back afterwards. A bad packet is refused before the session is entered.
Result<void, ApiError> media_poll_text(TovrekHandle media, uint64_t now_ms, TovrekMediaPacket* packet) {
  auto copy = prepare_media_packet(packet);
  if (!copy) return make_unexpected(std::move(copy.error()));
  auto done = enter_media(media, now_ms,
                          [&](session::MediaSession& s, const MediaFrameContext& frame) -> Result<void, ApiError> {
                            // `frame.now` is dereferenced unchecked, which relies on `now_ms`
                            // having been given to enter_media above.
                            return fill_media_packet(*copy, s.poll_text(*frame.now));
                          });
  // Returning here skips the write-back, so a failed poll leaves the host's packet as it was.
  if (!done) return done;
  return write_back_media_packet(packet, *copy);
}

// Takes one datagram from the text socket. Size and sender are checked first, then the session
// decides whether the datagram is its own, and that answer goes to `out_taken`, which may be null.
Result<void, ApiError> media_receive_text(TovrekHandle media, const uint8_t* data, size_t data_len, const char* from,
                                          size_t from_len, uint64_t now_ms, uint32_t* out_taken) {
  // Both ends of the range are accepted: 1 byte passes and so does exactly
  // TOVREK_MEDIA_PACKET_BYTES, while 0 or one byte more is refused. A null pointer gets the same
  // message whatever length came with it.
  if (data == nullptr || data_len == 0 || data_len > TOVREK_MEDIA_PACKET_BYTES) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument, "data says it is {} bytes, and a datagram is 1 to {}",
                                     data_len, TOVREK_MEDIA_PACKET_BYTES));
  }
  auto source = read_address_argument(from, from_len, "from");
  if (!source) return make_unexpected(std::move(source.error()));
  bool taken = false;
  auto done = enter_media(media, now_ms,
                          [&](session::MediaSession& s, const MediaFrameContext& frame) -> Result<void, ApiError> {
                            // A datagram the session does not take is no error: the call still
                            // succeeds and `out_taken` receives 0.
                            taken = s.receive_text(ByteSpan(data, data_len), *source, *frame.now);
                            return {};
                          });
  if (!done) return done;
  if (out_taken != nullptr) *out_taken = taken ? 1 : 0;
  return {};
}

// Both answers are gathered in locals inside one entry of the session, so they describe the same
// moment, and they reach the host only if that entry succeeded.
Result<void, ApiError> media_dialling(TovrekHandle media, uint32_t* out_dialling, uint64_t* out_waiting) {
  bool dialling = false;
  uint64_t waiting = 0;
  auto done = enter_media(media, std::nullopt,
                          [&](session::MediaSession& s, const MediaFrameContext&) -> Result<void, ApiError> {
                            // The digit being played is not waiting; the tone player's
                            // pause after it still belongs to it.
                            waiting = s.dialling.queued.size() + s.signals.inband_digits.size();
                            // Wider than `waiting` on purpose: a digit already being sent counts
                            // here but not there. With the sender active and both queues empty the
                            // host gets dialling 1 and waiting 0; with two more digits queued it
                            // gets 1 and 2.
                            dialling = s.dialling.sender.active || !s.dialling.queued.empty() ||
                                       !s.signals.dialler.finished() || !s.signals.inband_digits.empty();
                            return {};
                          });
  if (!done) return done;
  // Either output may be null, so a host can ask for just one of them.
  if (out_dialling != nullptr) *out_dialling = dialling ? 1 : 0;
  if (out_waiting != nullptr) *out_waiting = waiting;
  return {};
}

// The body has no refusal of its own, so an error from here comes from entering the session and
// not from there being nothing to stop.
Result<void, ApiError> media_stop_dialling(TovrekHandle media) {
  return enter_media(media, std::nullopt,
                     [&](session::MediaSession& s, const MediaFrameContext&) -> Result<void, ApiError> {
                       s.stop_dialling();
                       return {};
                     });
}

}  // namespace
}  // namespace tovrek::ffi

// run_export turns the body's Result into the status the C caller gets; the exports below are
// wrapped the same way.
extern "C" TOVREK_API TovrekStatus tovrek_media_send_text(TovrekHandle media, const char* text, size_t text_len) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::media_send_text(media, text, text_len); });
}

extern "C" TOVREK_API TovrekStatus tovrek_media_poll_text(TovrekHandle media, uint64_t now_ms,
                                                          TovrekMediaPacket* packet) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::media_poll_text(media, now_ms, packet); });
}

extern "C" TOVREK_API TovrekStatus tovrek_media_receive_text(TovrekHandle media, const uint8_t* data, size_t data_len,
                                                             const char* from, size_t from_len, uint64_t now_ms,
                                                             uint32_t* out_taken) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::media_receive_text(media, data, data_len, from, from_len, now_ms, out_taken); });
}

extern "C" TOVREK_API TovrekStatus tovrek_media_dialling(TovrekHandle media, uint32_t* out_dialling,
                                                         uint64_t* out_waiting) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::media_dialling(media, out_dialling, out_waiting); });
}

extern "C" TOVREK_API TovrekStatus tovrek_media_stop_dialling(TovrekHandle media) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::media_stop_dialling(media); });
}
