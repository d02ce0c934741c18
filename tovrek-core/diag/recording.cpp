/*
 * Collects transport inputs and ticks as timed frames, then renders a finished recording as
 * line-based text. Inputs carrying bytes pass through take_text, which checks and masks them
 * before append stamps and stores the frame; the other events go straight to append. An error does
 * not stop the recording: the first one is kept in error_, later good inputs still make frames,
 * and finish returns the error instead of them. Stream masks are kept by transport id between
 * reads and dropped when that id is closed, failed or bound. recording_text and
 * write_payload_lines work only on the finished result.
 */
#include "tovrek-core/diag/recording.hpp"

#include <fmt/format.h>

#include "tovrek-base/hex.hpp"
#include "tovrek-base/text.hpp"
#include "tovrek-core/diag/record_utf8.hpp"

namespace tovrek::core {
namespace {

// No character below U+0020 (tab, LF, CR allowed where `lines`) and none from
// U+007F to U+009F; the text is UTF-8 already.
bool free_of_controls(std::string_view t, bool lines) {
  for (size_t i = 0; i < t.size(); ++i) {
    auto b = static_cast<uint8_t>(t[i]);
    if (b < 0x20 && !(lines && (b == '\t' || b == '\n' || b == '\r'))) return false;
    if (b == 0x7F) return false;
    // In valid UTF-8 the byte 0xC2 can only lead a two-byte character, and its second byte equals
    // the code point. So C2 85 (U+0085) is refused, while C2 A0 (U+00A0) passes.
    if (b == 0xC2 && i + 1 < t.size() && static_cast<uint8_t>(t[i + 1]) <= 0x9F) return false;  // U+0080..U+009F
  }
  return true;
}

}  // namespace

std::string to_string(TransportFailureReason reason) {
  switch (reason) {
    case TransportFailureReason::Refused: return "refused";
    case TransportFailureReason::Reset: return "reset";
    case TransportFailureReason::Unreachable: return "unreachable";
    case TransportFailureReason::TimedOut: return "timed-out";
    case TransportFailureReason::Closed: return "closed";
    case TransportFailureReason::Other: break;
  }
  return "other";
}

std::string to_string(const RecordError& error) {
  if (error.kind == RecordError::Kind::NotOneLine) return "a note and a cue label are one line of text";
  return fmt::format("frame {} is not text, and a recording is text", error.frame);
}

// The UTF-8 check must come first, because free_of_controls relies on well-formed sequences.
bool is_recordable_text(std::string_view bytes) { return is_utf8(bytes) && free_of_controls(bytes, true); }

StackRecording StackRecording::start(ByteSpan seed32, std::optional<std::string_view> note) {
  StackRecording r;
  r.seed_ = SecretArray<32>(seed32);
  if (note) {
    // The note is later written on a single line of its own, so a line break in it would corrupt
    // the text format; hence `lines` is false here.
    if (note->empty() || !is_utf8(*note) || !free_of_controls(*note, false))
      r.error_ = RecordError{RecordError::Kind::NotOneLine, 0};
    else
      r.note_ = std::string(*note);
  }
  return r;
}

std::optional<std::string> StackRecording::take_text(ByteSpan bytes, SecretMask& mask) {
  std::string_view view = as_text(bytes);
  if (!is_recordable_text(view)) {
    // An earlier error, such as a bad note, is not replaced. The frame number counts the frames
    // stored so far: after three good frames a bad input reports 3.
    if (!error_) error_ = RecordError{RecordError::Kind::NotText, frames_.size()};
    return std::nullopt;
  }
  std::string text(view);
  // Masking works on the copy, so the caller's bytes stay untouched. It swaps the bytes of a
  // masked character one for one with ASCII, so the text keeps its length and remains valid UTF-8.
  mask.apply(text);
  return text;
}

void StackRecording::append(Instant now, decltype(RecordingFrame::what) what) {
  // The clock starts with the first stored frame, whose offset is zero. Rejected input returns
  // before this point and does not start it.
  if (!base_) base_ = now;
  frames_.push_back({now.duration_since(*base_), std::move(what)});
}

void StackRecording::datagram(Instant now, RecordedTransportId transport, const SocketAddress& source,
                              const SocketAddress& local, ByteSpan bytes) {
  // A datagram is a complete message, so it gets a fresh mask and no state leaks in from another
  // one.
  SecretMask mask;
  auto text = take_text(bytes, mask);
  if (!text) return;
  append(now, RecordingFrame::Datagram{transport, source, local, std::move(*text)});
}

void StackRecording::stream(Instant now, RecordedTransportId transport, ByteSpan bytes) {
  // The lookup creates a mask at the first bytes of a transport and finds the same one afterwards,
  // so masking goes on mid-line where the last read stopped.
  auto text = take_text(bytes, stream_masks_[transport]);
  if (!text) return;
  append(now, RecordingFrame::Stream{transport, std::move(*text)});
}

void StackRecording::closed(Instant now, RecordedTransportId transport) {
  stream_masks_.erase(transport);
  append(now, RecordingFrame::Closed{transport});
}

void StackRecording::bound(Instant now, RecordedTransportId transport, Transport kind, const SocketAddress& local,
                           std::optional<SocketAddress> remote) {
  // The id may have served an earlier connection; a leftover mask would start the new one in the
  // middle of an old line. Erasing an unknown id does nothing.
  stream_masks_.erase(transport);
  append(now, RecordingFrame::Bound{transport, kind, local, remote});
}

void StackRecording::failed(Instant now, RecordedTransportId transport, TransportFailureReason reason) {
  stream_masks_.erase(transport);
  append(now, RecordingFrame::Failed{transport, reason});
}

void StackRecording::input(const TransportInput& input, Instant now) {
  // One overload per kind of input, with no catch-all, so an alternative that none of them accepts
  // fails to compile.
  struct Visit {
    StackRecording& r;
    Instant now;
    void operator()(const transport_input::Datagram& d) { r.datagram(now, d.transport, d.source, d.local, d.bytes); }
    void operator()(const transport_input::StreamBytes& s) { r.stream(now, s.transport, s.bytes); }
    void operator()(const transport_input::StreamClosed& c) { r.closed(now, c.transport); }
    void operator()(const transport_input::Bound& b) { r.bound(now, b.transport, b.kind, b.local, b.remote); }
    void operator()(const transport_input::Failed& f) { r.failed(now, f.transport, f.reason); }
  };
  std::visit(Visit{*this, now}, input);
}

void StackRecording::wake(Instant now) { append(now, RecordingFrame::Wake{}); }

// Callable only on an rvalue, because the frames and note are moved out; the recording must not be
// used as a source of frames afterwards.
Result<FinishedRecording, RecordError> StackRecording::finish() && {
  if (error_) return make_unexpected(*error_);
  return FinishedRecording{std::move(frames_), seed_, std::move(note_)};
}

// The payload "a\r\nb" gives two lines, "| a\r\n" with the escapes spelled out, then "| b". An
// empty payload writes nothing.
void write_payload_lines(std::string& out, std::string_view payload) {
  bool at_line_start = true;
  for_each_utf8_piece(payload, [&](std::string_view piece) {
    if (at_line_start) {
      out += "| ";
      at_line_start = false;
    }
    if (piece.size() != 1) {
      out += piece;
      return;
    }
    switch (piece[0]) {
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\n':
        // First the visible escape, then a real line break. The escape shows that the payload
        // itself had an LF here.
        out += "\\n\n";
        at_line_start = true;
        break;
      default: out += piece[0];
    }
  });
  // A last line without its own LF still has to end, but gets no visible escape, so a reader can
  // tell the two cases apart.
  if (!at_line_start) out += '\n';
}

std::string recording_text(const FinishedRecording& recording) {
  std::string out = "tovrek-recording 3\nseed ";
  out += hex_lower(recording.seed.span());
  out += '\n';
  if (recording.note) out += fmt::format("note {}\n", *recording.note);
  for (const auto& frame : recording.frames) {
    // Nanoseconds are padded to nine digits so that they read as a decimal fraction: 1 s and 5 ms
    // gives "+1.005000000".
    out += fmt::format("+{}.{:09} ", frame.offset.secs(), frame.offset.subsec_nanos());
    std::visit(
        [&](const auto& f) {
          using F = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<F, RecordingFrame::Datagram>) {
            out += fmt::format("datagram {} {} {}\n", f.transport, to_string(f.source), to_string(f.local));
            write_payload_lines(out, f.text);
          } else if constexpr (std::is_same_v<F, RecordingFrame::Stream>) {
            out += fmt::format("stream {}\n", f.transport);
            write_payload_lines(out, f.text);
          } else if constexpr (std::is_same_v<F, RecordingFrame::Closed>) {
            out += fmt::format("closed {}\n", f.transport);
          } else if constexpr (std::is_same_v<F, RecordingFrame::Bound>) {
            // The dash holds the place of an absent remote address, so a bound line has the same
            // number of fields either way.
            out += fmt::format("bound {} {} {} {}\n", f.transport, to_string(f.kind), to_string(f.local),
                               f.remote ? to_string(*f.remote) : std::string("-"));
          } else if constexpr (std::is_same_v<F, RecordingFrame::Failed>) {
            out += fmt::format("failed {} {}\n", f.transport, to_string(f.reason));
          } else {
            // This branch takes whatever the tests above did not match, which today is Wake alone.
            // A new frame type needs its own branch, or it would be written as a wake without any
            // compile error.
            out += "wake\n";
          }
        },
        frame.what);
  }
  return out;
}

}  // namespace tovrek::core
