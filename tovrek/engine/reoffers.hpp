#pragma once
// Changes to an established call's media that this end offers itself: an
// ICE restart, a new codec order and a move to a new media address. Each
// writes a copy of the call's last description at the next version for the
// stack to send through the user agent; what it changes in the call's entry
// is filed once the agent took it and waits for the answer. An offer the
// agent refused is dropped unfiled, which leaves everything as it was.
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek-nat/ice/credentials.hpp"
#include "tovrek/session/call_entry.hpp"
#include "tovrek/session/media_error.hpp"

namespace tovrek::ua {
struct Event;
}  // namespace tovrek::ua

namespace tovrek::engine {

struct Engine;

// A re-offer written from the call's entry: the offer to send and what it
// changes in the entry once the agent took it.
struct Reoffer {
  struct IceRestart {
    session::IceDescription restarted;
    nat::IceCredentials credentials;
  };
  struct Codecs {
    std::vector<core::sdp::Rtpmap> payload_map;
    session::PendingSettings pending;
  };
  struct Readdress {
    SocketAddress media_address;
    std::optional<SocketAddress> mapped_address;
  };
  uint32_t call = 0;
  core::sdp::SessionDescription offer;
  std::variant<IceRestart, Codecs, Readdress> change;
};

Result<Reoffer, session::MediaError> restart_ice_offer(Engine& engine, uint32_t call);
// `codec_names` comma-separated, as a call's codec list is configured.
Result<Reoffer, session::MediaError> change_codecs_offer(Engine& engine, uint32_t call, std::string_view codec_names);
Result<Reoffer, session::MediaError> media_readdress_offer(Engine& engine, uint32_t call,
                                                           const SocketAddress& media_address,
                                                           const std::optional<SocketAddress>& mapped_address);
// The re-offer the agent took: its change goes into the call's entry.
void file_reoffer(Engine& engine, Reoffer reoffer);

// Every ICE attribute goes, at session level and in each section; the rest
// keep their order.
void strip_ice_attributes(core::sdp::SessionDescription& description);

// An rtpmap as two ends may write one codec: the name in lower case and a
// parameter of "1" left out.
core::sdp::Rtpmap comparable_rtpmap(const core::sdp::Rtpmap& map);

// The first audio section of `offer` with a port takes the new section's
// codecs, renumbered so that a codec the call already numbered keeps its
// number and a new one takes the lowest free dynamic number; `in_use` grows
// by what was sent. NoPayloadType when no number is left, StreamRefused
// without an active audio section; `offer` is unchanged on failure.
Result<std::vector<std::string>, session::MediaError> renumber_audio_section(core::sdp::SessionDescription& offer,
                                                                             const core::sdp::MediaDescription& fresh,
                                                                             std::vector<core::sdp::Rtpmap>& in_use);

// Once the exchange completed: a restarted full ICE agent takes the
// credentials its offer carried before the answer is applied.
void reoffer_session_changed(Engine& engine, const ua::Event& event);
// The exchange failed: a restarted agent is told no credentials are coming.
void reoffer_change_failed(Engine& engine, const ua::Event& event);

}  // namespace tovrek::engine
