#pragma once
// How a call's ICE is built: its credentials, a full agent with the call's
// settings, or the lite responder; and the ICE state a session keeps.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-crypto/entropy.hpp"
#include "tovrek-nat/ice/sdp_attributes.hpp"
#include "tovrek/session/call_entry.hpp"
#include "tovrek/session/media_error.hpp"

namespace tovrek::session {

// A lite answer waiting for the host, with where it goes.
struct LiteAnswer {
  SocketAddress destination;
  Bytes bytes;
};

// A check that came under the lite end's next credentials before they were
// installed, with the set it came under.
struct HeldLiteCheck {
  Bytes bytes;
  SocketAddress source;
  Instant arrival;
  nat::IceCredentials credentials;
};

struct SessionIce {
  struct Full {
    std::unique_ptr<nat::IceAgent> agent;
    crypto::Entropy generator;
    size_t stream = 0;
  };
  struct Lite {
    // At most this many checks wait for the next credentials; the oldest goes.
    static constexpr size_t kMaxHeld = 32;
    // Answers waiting for the host: successes while fewer than 256 wait,
    // error answers while fewer than 128, so refusals cannot crowd them out.
    static constexpr size_t kMaxSuccessAnswers = 256;
    static constexpr size_t kMaxErrorAnswers = 128;
    // Sources of the last checks answered with success, the newest last.
    static constexpr size_t kMaxCheckedSources = 8;

    std::unique_ptr<nat::IceLite> responder;
    SocketAddress local;
    std::deque<LiteAnswer> answers;
    std::optional<nat::LiteNomination> chosen;    // the selected pair, as last remembered
    std::optional<nat::LiteNomination> previous;  // the one before it
    bool chosen_unreported = false;               // `chosen` changed since the ICE events were taken
    uint64_t answered = 0;                        // since `chosen` changed
    uint64_t rejected = 0;
    uint64_t dropped = 0;  // answers the full queue refused, saturating
    std::deque<SocketAddress> checked_sources;
    // This end's credentials announced in a description not yet agreed:
    // checks under them are held until they are installed.
    std::optional<nat::IceCredentials> next_credentials;
    std::deque<HeldLiteCheck> held;
  };
  struct None {};
  std::variant<None, Full, Lite> value;
};

// A session's lite ICE: the responder answering at `local`, nothing waiting.
SessionIce lite_session_ice(std::unique_ptr<nat::IceLite> responder, const SocketAddress& local);

// The settings of every call's agent.
nat::IceConfig call_ice_config();

// 8 characters of user fragment and 24 of password over the base64 alphabet.
Result<nat::IceCredentials, MediaError> ice_credentials_generate(crypto::Entropy& generator);

struct CreatedAgent {
  nat::IceAgent agent;
  size_t stream = 0;
};
// The agent with its host address, gathering started, and the mapped address
// as a server-reflexive candidate when one is known.
Result<CreatedAgent, MediaError> ice_agent_create(const IceDescription& description, const SocketAddress& media_address,
                                                  const std::optional<SocketAddress>& mapped, Instant now);

// A full agent with a generator of its own and a filled transaction-ID pool,
// or the lite responder of a lite description.
Result<SessionIce, MediaError> ice_agent_for_session(const IceDescription& description,
                                                     const SocketAddress& media_address, crypto::Entropy& media_entropy,
                                                     Instant now);

// Tops the agent's pool up; each draw gives two 12-byte ids.
void fill_transaction_ids(nat::IceAgent& agent, crypto::Entropy& generator);

// The far end's credentials for the session's ICE (none: forget them). A
// full agent drops what it learned under others; the lite responder holds
// no far-end credentials and answers under its own.
void set_remote_ice_credentials(SessionIce& ice, std::optional<nat::IceCredentials> credentials);

// The first media section of a description that was not refused; null
// when every section was.
const core::sdp::MediaDescription* first_live_section(const core::sdp::SessionDescription& description);

// The ICE the far end's description offers on its first live section, when
// this end (lite or not) can run ICE with it; none when it described none,
// sent ice-mismatch, listed no candidates, is lite as this end is, or its
// default destination is not among its candidates. `rtcp_shared` says
// whether RTCP rides on the RTP port.
std::optional<nat::RemoteIceDescription> usable_peer_ice(const core::sdp::SessionDescription& remote, bool lite_here,
                                                         bool rtcp_shared);

}  // namespace tovrek::session
