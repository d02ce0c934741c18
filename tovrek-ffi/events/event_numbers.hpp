#pragma once
// How internal values reach the host in events: enumerations numbered for
// the ABI, durations as whole milliseconds, texts as a pointer and length.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek-core/sdp/srtp_suite.hpp"
#include "tovrek-core/transport.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek/session/codec.hpp"
#include "tovrek/stack/transports.hpp"

namespace tovrek::ffi {

// PCMU, PCMA, G722, G729, opus, L16/8000, L16/16000 as 1, 2, 3, 5, 4, 6, 7.
TovrekCodec codec_number(session::Codec codec);

inline TovrekDirection direction_number(core::sdp::Direction direction) {
  return static_cast<uint32_t>(direction) + 1;
}
inline TovrekSrtpSuite suite_number(core::SrtpSuite suite) { return static_cast<uint32_t>(suite) + 1; }

inline uint64_t event_millis(Duration d) { return d.as_millis(); }
inline uint64_t event_millis(const std::optional<Duration>& d) { return d ? d->as_millis() : 0; }
inline uint32_t saturating_u32(uint64_t v) {
  return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(v);
}

// An empty text is null with length 0.
inline void set_event_text(const char*& ptr, size_t& len, std::string_view text) {
  ptr = text.empty() ? nullptr : text.data();
  len = text.size();
}
inline void set_event_text(const char*& ptr, size_t& len, ByteSpan bytes) {
  set_event_text(ptr, len, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The SIP message behind an event, whole; none leaves it null.
inline void set_event_message(TovrekEvent& event, const core::RawMessage& message) {
  event.message = message.bytes().data();
  event.message_len = message.bytes().size();
}
inline void set_event_message(TovrekEvent& event, const std::optional<core::RawMessage>& message) {
  if (message) set_event_message(event, *message);
}
inline uint32_t status_number(const std::optional<core::StatusCode>& status) { return status ? status->code() : 0; }

}  // namespace tovrek::ffi
