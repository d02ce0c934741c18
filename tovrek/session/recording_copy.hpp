#pragma once
// The copies of a call's RTP for a recording server: each packet of the call's
// codec, sent or received, goes out again on that side's copy stream with the
// copy's own SSRC, sequence numbers and timestamps, protected with the copy's
// keys, and waits in a queue for the host to send it.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-rtp/srtp/context.hpp"
#include "tovrek-rtp/wire.hpp"

namespace tovrek::session {

inline constexpr size_t kMaxCopyDatagrams = 100;

struct CopyDatagram {
  SocketAddress destination;
  Bytes bytes;
  uint8_t leg = 0;  // 0 this end's audio, 1 the far end's
};

// One copy stream with its rewriting state.
struct CopyStream {
  std::optional<SocketAddress> destination;  // none: nothing is copied on it
  std::optional<rtp::SrtpContext> srtp;
  uint8_t payload_type = 0;       // what a call packet must carry to be copied
  uint8_t copy_payload_type = 0;  // what the copy carries
  uint32_t ssrc = 0;              // the copy's own
  std::optional<uint32_t> source;  // the SSRC the offsets were based on
  bool offsets_fixed = false;
  uint16_t base_sequence = 0;  // the copy's starting values, then where a re-base continues
  uint32_t base_timestamp = 0;
  uint16_t sequence_offset = 0;
  uint32_t timestamp_offset = 0;
  uint16_t next_sequence = 0;
  uint32_t next_timestamp = 0;
  bool forwarded = false;  // the next values hold something
};

struct RecordingCopy {
  std::array<CopyStream, 2> streams;  // 0 sent, 1 received
  bool rebase_on_new_source = true;
  std::deque<CopyDatagram> queue;
  std::optional<CopyDatagram> handed_out;  // the host's until its next poll
};

// Forwards one of the call's packets onto the copy of `side` (0 sent,
// 1 received). `header.payload` is the packet's clear payload.
void recording_copy_forward(RecordingCopy& copies, uint8_t side, const rtp::RtpHeader& header);

}  // namespace tovrek::session
