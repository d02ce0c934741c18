#pragma once
// The stack recording: every transport input the host hands the stack, and
// every tick, as timed frames, with the seed the token generator was given
// when the recording started. The inputs and that seed replay the signalling
// of the recorded stretch. Secrets in recorded SIP text (credentials, SDES
// keys, ICE passwords) are masked before they are stored (record_mask.hpp).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/secret.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/diag/record_mask.hpp"
#include "tovrek-core/diag/transport_failure.hpp"
#include "tovrek-core/endpoint/transport_input.hpp"
#include "tovrek-core/transport.hpp"

namespace tovrek::core {

using RecordedTransportId = uint32_t;

struct RecordError {
  enum class Kind : uint8_t { NotText, NotOneLine };
  Kind kind = Kind::NotText;
  uint64_t frame = 0;  // NotText: how many frames were recorded before it
  bool operator==(const RecordError&) const = default;
};

// "frame {} is not text, and a recording is text", "a note and a cue label
// are one line of text".
std::string to_string(const RecordError& error);

struct RecordingFrame {
  struct Datagram {
    RecordedTransportId transport = 0;
    SocketAddress source;
    SocketAddress local;
    std::string text;
  };
  struct Stream {
    RecordedTransportId transport = 0;
    std::string text;
  };
  struct Closed {
    RecordedTransportId transport = 0;
  };
  struct Bound {
    RecordedTransportId transport = 0;
    Transport kind = Transport::Udp;
    SocketAddress local;
    std::optional<SocketAddress> remote;
  };
  struct Failed {
    RecordedTransportId transport = 0;
    TransportFailureReason reason = TransportFailureReason::Other;
  };
  struct Wake {};

  Duration offset;  // since the first frame
  std::variant<Datagram, Stream, Closed, Bound, Failed, Wake> what;
};

struct FinishedRecording {
  std::vector<RecordingFrame> frames;
  SecretArray<32> seed;
  std::optional<std::string> note;
};

// Valid UTF-8 with no character below U+0020 but tab, LF and CR, and none
// from U+007F to U+009F.
bool is_recordable_text(std::string_view bytes);

class StackRecording {
 public:
  // A note must be one line of text (at least one character, no control
  // character); a bad one is not kept and fails the recording at its finish.
  static StackRecording start(ByteSpan seed32, std::optional<std::string_view> note);

  // The host's transport inputs, in arrival order. Datagrams and stream bytes
  // that are not text make no frame and fail the recording at its finish.
  void datagram(Instant now, RecordedTransportId transport, const SocketAddress& source, const SocketAddress& local,
                ByteSpan bytes);
  void stream(Instant now, RecordedTransportId transport, ByteSpan bytes);
  void closed(Instant now, RecordedTransportId transport);
  void bound(Instant now, RecordedTransportId transport, Transport kind, const SocketAddress& local,
             std::optional<SocketAddress> remote);
  void failed(Instant now, RecordedTransportId transport, TransportFailureReason reason);
  // Any of the above by the input's kind.
  void input(const TransportInput& input, Instant now);
  // A tick of the user agent.
  void wake(Instant now);

  // The first error met, or the frames with the seed and note.
  Result<FinishedRecording, RecordError> finish() &&;

  std::optional<RecordError> state() const { return error_; }
  const std::vector<RecordingFrame>& frames() const { return frames_; }

 private:
  StackRecording() = default;
  void append(Instant now, decltype(RecordingFrame::what) what);
  // The bytes as text with their secrets masked, or none (recording failed).
  std::optional<std::string> take_text(ByteSpan bytes, SecretMask& mask);

  std::optional<RecordError> error_;
  std::vector<RecordingFrame> frames_;
  std::optional<Instant> base_;
  SecretArray<32> seed_;
  std::optional<std::string> note_;
  std::map<RecordedTransportId, SecretMask> stream_masks_;
};

// The recording as text: "tovrek-recording 3", the seed, the note, then one
// line per frame with payloads as "| " lines.
std::string recording_text(const FinishedRecording& recording);
// Appends the payload cut into lines after each LF, each written as "| ",
// the line with backslash, CR, LF and tab escaped, and LF.
void write_payload_lines(std::string& out, std::string_view payload);

}  // namespace tovrek::core
