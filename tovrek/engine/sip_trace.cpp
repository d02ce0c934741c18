#include "tovrek/engine/sip_trace.hpp"

#include <fmt/format.h>

#include "tovrek-core/diag/record_utf8.hpp"
#include "tovrek-diag/redact/message.hpp"

namespace tovrek::engine {
namespace {

std::string lossy_text(ByteSpan bytes) {
  std::string out;
  out.reserve(bytes.size());
  core::for_each_utf8_piece(as_text(bytes), [&](std::string_view piece) { out.append(piece); });
  return out;
}

}  // namespace

std::string scrub_raw_message(ByteSpan message) { return lossy_text(diag::scrub_sip_message(message)); }

void sip_trace_line(LogState& log, TraceDirection direction, const std::optional<SocketAddress>& peer,
                    ByteSpan message, Instant now) {
  const bool received = direction == TraceDirection::Received;
  log.emit_written(kLogTrace, "sip", now, [&](diag::Redactor& redactor, bool trace) {
    std::string where;
    if (peer) {
      where = to_string(*peer);
      if (!trace) where = diag::redact_log_line(redactor, where);
    } else {
      where = "on a connection";
    }
    const std::string_view words = peer ? (received ? "received from" : "sent to") : (received ? "received" : "sent");
    if (trace) return fmt::format("{} {}, {} bytes:\n{}", words, where, message.size(), scrub_raw_message(message));
    auto redacted = diag::redact_sip_message(redactor, message);
    if (!redacted)
      return fmt::format("{} {}, {} bytes the parser does not read, withheld", words, where, message.size());
    return fmt::format("{} {}, {} bytes:\n{}", words, where, message.size(), lossy_text(*redacted));
  });
}

void trace_sip_message(LogState& log, TraceDirection direction, const SocketAddress& peer, ByteSpan message,
                       Instant now) {
  sip_trace_line(log, direction, peer, message, now);
}

void trace_sip_stream(LogState& log, TraceDirection direction, ByteSpan message, Instant now) {
  sip_trace_line(log, direction, std::nullopt, message, now);
}

}  // namespace tovrek::engine
