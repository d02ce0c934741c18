#pragma once
// Recording a call to a recording server (RFC 7866, with RFC 7865 metadata):
// a dialog of its own whose two send-only streams receive a copy of each
// packet the call sends (label 1) and receives (label 2), keyed afresh when
// the call is encrypted. The recording follows the call's codec, hold and
// replacement, and ends with the call, when it is stopped, or when the
// server ends its dialog.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek-core/sdp/srtp_suite.hpp"
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek/session/media_error.hpp"
#include "tovrek/session/media_session.hpp"
#include "tovrek/session/recording_copy.hpp"
#include "tovrek/session/sdes_policy.hpp"

namespace tovrek::engine {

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
  std::optional<std::array<std::vector<SdesOfferKey>, 2>> offer_keys;
  uint64_t origin_id = 0;
  std::array<CopyStart, 2> starts;
  RecordingAnswer answer;
  std::optional<RecordingCopy> parked_copy;
  uint32_t recorded_call = 0;
  bool in_clear = false;
  bool insecure_keys = false;
  bool metadata_changed = false;
  uint8_t hold = 0;  // bit 0 this end holds, bit 1 the far end
  uint8_t payload_type = 0;
};

Result<uint32_t, MediaError> record_to_server(Engine& engine, ua::Agent& agent, uint32_t call, RecordConfig config,
                                              Instant now);
Result<void, MediaError> stop_recording_to_server(Engine& engine, ua::Agent& agent, uint32_t call, Instant now);
// The next copy for the host to send, from `this_end` or (far_end set) `far_end`.
struct RecordingDatagram {
  SocketAddress destination;
  ByteSpan bytes;  // valid until the next poll
  bool far_end = false;
};
std::optional<RecordingDatagram> recording_poll(MediaSession& session);

// The copy streams' suites: at least as strong as the call's own suite.
std::vector<core::SrtpSuite> copy_stream_suites(const std::optional<std::vector<core::SrtpSuite>>& allowed,
                                                std::optional<core::SrtpSuite> call_suite);
core::sdp::SessionDescription recording_session_sdp(const RecordedCodec& codec, const RecordConfig& config,
                                                    uint64_t origin_id,
                                                    const std::optional<std::array<std::vector<SdesOfferKey>, 2>>& keys);
// 16 random bytes in standard base64.
std::string new_metadata_id(core::Endpoint& endpoint);

std::optional<uint32_t> find_recording_for_call(const Engine& engine, uint32_t call);
// What the recordings make of an agent event, once the media side acted on it.
void drive_recordings(Engine& engine, ua::Agent& agent, const ua::Event& event, Instant now);

}  // namespace tovrek::engine
