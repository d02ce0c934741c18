#pragma once
// Recording a call to a recording server (RFC 7866, with RFC 7865 metadata):
// a dialog of its own whose two send-only streams receive a copy of each
// packet the call sends (label 1) and receives (label 2), keyed afresh when
// the call is encrypted. The recording follows the call's codec, hold and
// replacement, and ends with the call, when it is stopped, or when the
// server ends its dialog. The engine writes what goes to the server; the
// stack has the agent send it.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek-core/sdp/srtp_suite.hpp"
#include "tovrek-ua/call/recording/metadata.hpp"
#include "tovrek-ua/call/request.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek/session/media_error.hpp"
#include "tovrek/session/media_session.hpp"
#include "tovrek/session/recording_copy.hpp"
#include "tovrek/session/sdes_policy.hpp"

namespace tovrek::core {
class Endpoint;
}  // namespace tovrek::core

namespace tovrek::ua {
struct Event;
}  // namespace tovrek::ua

namespace tovrek::engine {

class CallFacts;
struct Engine;

struct RecordConfig {
  core::Uri server;
  std::optional<SocketAddress> destination;  // none: the account's route
  core::TransportId transport = 0;
  SocketAddress this_end;  // label 1
  SocketAddress far_end;   // label 2
};

// The recorded call's codec as the copies carry it.
struct RecordedCodec {
  core::sdp::Rtpmap rtpmap;  // its payload type is the call's
  std::optional<std::string> fmtp;
};

struct RecordingParty {
  std::string participant_id;
  std::string aor;
  std::optional<std::string> name;
};

struct RecordingMetadataIds {
  std::string session_id;
  std::array<RecordingParty, 2> parties;  // this end, the far end
  std::array<std::string, 2> streams;     // labels "1" and "2"
};

// Where a copy stream starts: its SSRC, first sequence number and timestamp.
struct CopyStart {
  uint32_t ssrc = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
};

struct RecordingAnswer {
  std::array<std::optional<SocketAddress>, 2> destinations;
  std::array<std::optional<rtp::SrtpContext>, 2> senders;
};

struct RecordingSession {
  explicit RecordingSession(RecordConfig c) : config(std::move(c)) {}
  RecordConfig config;
  RecordingMetadataIds metadata;
  std::optional<std::array<std::vector<session::SdesOfferKey>, 2>> offer_keys;
  uint64_t origin_id = 0;
  std::array<CopyStart, 2> starts;
  RecordingAnswer answer;
  std::optional<session::RecordingCopy> parked_copy;
  uint32_t recorded_call = 0;
  bool in_clear = false;
  bool insecure_keys = false;
  bool metadata_changed = false;
  uint8_t hold = 0;  // bit 0 this end holds, bit 1 the far end
  uint8_t payload_type = 0;
};

// A recording of `call`: the recording session and the INVITE that starts
// it, written before the INVITE is sent, and filed once the agent made the
// dialog. Dropped unfiled (the INVITE refused), it leaves nothing behind.
class RecordingOffer {
 public:
  RecordingOffer(Engine& engine, uint32_t call, RecordConfig config);
  RecordingOffer(const RecordingOffer&) = delete;
  RecordingOffer& operator=(const RecordingOffer&) = delete;

  // The copies' keys, the metadata's ids and the streams' starts (drawn from
  // `endpoint`) and the INVITE's request, reading the call from `facts`.
  Result<void, session::MediaError> write(const CallFacts& facts, core::Endpoint& endpoint);
  ua::AccountId account() const { return account_; }
  // The written request; taken once, for the INVITE.
  ua::CallRequest take_request() { return std::move(*request_); }
  // The dialog the agent made for the recording.
  void file(uint32_t dialog, Instant now);

 private:
  Engine& engine_;
  uint32_t call_;
  RecordingSession session_;
  ua::AccountId account_ = 0;
  std::optional<ua::CallRequest> request_;
  uint8_t payload_type_ = 0;
};

// Stops copying `call` to its recording server: the dialog to hang up.
Result<uint32_t, session::MediaError> end_recording_to_server(Engine& engine, uint32_t call);
// The next copy for the host to send, from `this_end` or (far_end set) `far_end`.
struct RecordingDatagram {
  SocketAddress destination;
  ByteSpan bytes;  // valid until the next poll
  bool far_end = false;
};
std::optional<RecordingDatagram> recording_poll(session::MediaSession& session);

// The copy streams' suites: at least as strong as the call's own suite.
std::vector<core::SrtpSuite> copy_stream_suites(const std::optional<std::vector<core::SrtpSuite>>& allowed,
                                                std::optional<core::SrtpSuite> call_suite);
core::sdp::SessionDescription recording_session_sdp(
    const RecordedCodec& codec, const RecordConfig& config, uint64_t origin_id,
    const std::optional<std::array<std::vector<session::SdesOfferKey>, 2>>& keys);
// 16 random bytes in standard base64.
std::string new_metadata_id(core::Endpoint& endpoint);

std::optional<uint32_t> find_recording_for_call(const Engine& engine, uint32_t call);
// What a recording sends to its server: a re-INVITE with changed metadata,
// a re-offer that follows the recorded call's codec, or the hang-up of a
// recording whose call ended.
struct RecordingSend {
  struct Metadata {
    ua::RecordingMetadata metadata;
  };
  struct Reoffer {
    uint32_t recorded_call = 0;
    core::sdp::SessionDescription offer;
    uint8_t payload_type = 0;           // the call's codec, which the copies carry once taken
    uint8_t received_payload_type = 0;  // the far end sends with this end's number
  };
  struct Hangup {};
  uint32_t dialog = 0;
  std::variant<Metadata, Reoffer, Hangup> what;
};
// What the recordings make of an agent event, once the media side acted on
// it: their own state changes, and what goes to the servers, in the order it
// is sent. Each send's outcome is filed before the next goes.
std::vector<RecordingSend> recording_sends(Engine& engine, const CallFacts& facts, core::Endpoint& endpoint,
                                           const ua::Event& event);
// A re-INVITE refused while another change runs is tried again with the next
// change; a re-offer taken moves the copies to the call's codec.
void file_recording_send(Engine& engine, const RecordingSend& send, const Result<void, ua::Error>& sent);

}  // namespace tovrek::engine
