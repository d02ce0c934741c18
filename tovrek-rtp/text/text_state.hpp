#pragma once
// A call's real-time text: the sending and receiving halves over a socket of
// their own, the far end's address with the source latched from the first
// datagram accepted (any source until then, one source after), and the
// received text gathered into TextReceived events. The media session holds one and drives it with its lock held; this
// type owns no clock, socket or thread.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-rtp/text/error.hpp"
#include "tovrek-rtp/text/settings.hpp"
#include "tovrek-rtp/text/text_receiver.hpp"
#include "tovrek-rtp/text/text_stream.hpp"

namespace tovrek::rtp {

// Text that arrived, in UTF-8: backspace as U+0008, new line as U+2028, bell
// as U+0007 and each lost stretch as U+FFFD, counted in missing.
struct TextReceived {
  std::string text;
  uint32_t missing = 0;
  bool operator==(const TextReceived&) const = default;
};

struct TextDatagram {
  SocketAddress destination;
  Bytes datagram;
};

// This end's payload types must fit RTP's 7 bits and, with redundancy, differ.
Result<void, TextSettingsError> check_receiving(const TextReceiverConfig& config);

class TextState {
 public:
  struct Params {
    TextSettings sending;
    TextReceiverConfig receiving;
    uint32_t ssrc = 0;            // the three drawn from the call's generator,
    uint16_t sequence = 0;        // the sequence from 15 bits
    uint32_t timestamp_base = 0;
    SocketAddress far_end;  // the address of the negotiated description
    bool may_send = true;   // the negotiated direction is sendrecv or sendonly
  };

  static Result<TextState, TextSettingsError> create(const Params& params, Instant start);

  Result<void, TextError> send(std::string_view text);

  // Whether the datagram was accepted as this call's text.
  bool receive(ByteSpan datagram, const SocketAddress& source, Instant now);

  std::optional<TextDatagram> poll(Instant now);

  // The timer step: gaps waited out are marked as lost and their text raised.
  void expire(Instant now);
  std::optional<Instant> next_deadline() const;

  std::optional<TextReceived> pop_event();

  // A refused change leaves the state as it was.
  Result<void, TextSettingsError> reconfigure_sending(const TextSettings& settings);
  // Characters still held by the old receiver are collected first.
  Result<void, TextSettingsError> replace_receiving(const TextReceiverConfig& config);
  // A new far-end address drops the latched source.
  void set_far_end(const SocketAddress& address);
  void set_may_send(bool may_send) { may_send_ = may_send; }

  const std::optional<SocketAddress>& latched() const { return latched_; }
  const TextStream& stream() const { return stream_; }
  const TextReceiver& receiver() const { return receiver_; }

 private:
  TextState(TextStream stream, const TextReceiverConfig& receiving, const Params& params, Instant start);
  Duration since_start(Instant now) const { return now.duration_since(start_); }
  void collect();
  void flush_event();

  TextReceiver receiver_;
  TextStream stream_;
  SocketAddress far_end_;
  bool may_send_ = true;
  Instant start_;
  std::optional<SocketAddress> latched_;
  std::string collected_;
  uint32_t collected_missing_ = 0;
  std::deque<TextReceived> events_;
};

}  // namespace tovrek::rtp
