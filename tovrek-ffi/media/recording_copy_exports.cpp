// The copies of a call's packets for its recording server, handed out one
// at a time with the stream each belongs to.
#include <cstdint>

#include "tovrek-ffi/call/call_frame.hpp"
#include "tovrek-ffi/media/media_frame.hpp"
#include "tovrek-ffi/runtime/media_outputs.hpp"
#include "tovrek-ffi/runtime/media_packet.hpp"
#include "tovrek/engine/recording_server.hpp"

namespace tovrek::ffi {
namespace {

// The next copy into the host's packet, and whether it is of the far end's
// stream; a call with no copy waiting writes an empty packet.
Result<void, ApiError> poll_recording_copy(TovrekHandle media, TovrekMediaPacket* packet, uint32_t* out_far_end) {
  if (out_far_end == nullptr) return make_unexpected(null_call_output("out_far_end"));
  auto copy = prepare_media_packet(packet);
  if (!copy) return make_unexpected(std::move(copy.error()));
  uint32_t far_end = 0;
  auto done = enter_media(media, std::nullopt,
                          [&](session::MediaSession& s, const MediaFrameContext&) -> Result<void, ApiError> {
                            auto next = engine::recording_poll(s);
                            if (!next) return {};
                            // Copies always go as datagrams, from the socket of their stream.
                            if (auto written =
                                    write_media_packet(*copy, next->destination, next->bytes, TOVREK_TRANSPORT_UDP);
                                !written)
                              return written;
                            far_end = next->far_end ? 1 : 0;
                            return {};
                          });
  if (!done) return done;
  if (auto written = write_back_media_packet(packet, *copy); !written) return written;
  *out_far_end = far_end;
  return {};
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_media_poll_recording(TovrekHandle media, TovrekMediaPacket* packet,
                                                               uint32_t* out_far_end) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::poll_recording_copy(media, packet, out_far_end); });
}
