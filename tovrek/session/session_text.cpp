// The media session's side of real-time text: what the host writes queued on
// the call's text stream, its packets handed out, and what arrives taken in.
#include "tovrek/session/media_session.hpp"

namespace tovrek::session {
namespace {

MediaError text_refusal(const rtp::TextError& error) {
  if (error.kind == rtp::TextError::Kind::TextBufferFull) return MediaError::text_buffer_full(error.room);
  return MediaError::of(MediaError::Kind::NoText);
}

}  // namespace

Result<void, MediaError> MediaSession::send_text(std::string_view written) {
  if (!text_stream.state) return make_unexpected(MediaError::of(MediaError::Kind::NoText));
  if (auto queued = text_stream.state->send(written); !queued) return make_unexpected(text_refusal(queued.error()));
  return {};
}

std::optional<audio::SessionPacket> MediaSession::poll_text(Instant now) {
  if (!text_stream.state) return std::nullopt;
  auto due = text_stream.state->poll(now);
  if (!due) return std::nullopt;
  text_stream.packet = std::move(due->datagram);
  return audio::SessionPacket{ByteSpan(text_stream.packet.data(), text_stream.packet.size()), due->destination, 0};
}

bool MediaSession::receive_text(ByteSpan datagram, const SocketAddress& source, Instant now) {
  if (!text_stream.state) return false;
  const bool taken = text_stream.state->receive(datagram, source, now);
  while (auto received = text_stream.state->pop_event())
    events.push(MediaEvent{MediaEvent::TextReceived{std::move(received->text), received->missing}});
  return taken;
}

}  // namespace tovrek::session
