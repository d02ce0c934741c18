#pragma once
// The call operations that give a call its media: the offer of a new call
// (placed, or the call a received transfer asks for), the final answer and
// the early answer. Each prepares DTLS-SRTP and ICE, writes the description
// and checks where SDES keys may travel; only once the user agent took the
// message is the call's entry filed. A failure files nothing, and the TURN
// client the settings carried waits on the relay returns. A new call's
// INVITE is the stack's to send; the answers go to the agent from here.
#include <cstdint>
#include <optional>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek/session/call_entry.hpp"
#include "tovrek/session/dtls_setup.hpp"
#include "tovrek/session/media_error.hpp"

namespace tovrek::core {
class Endpoint;
}  // namespace tovrek::core

namespace tovrek::engine {

struct Engine;
struct MediaTables;

// The stack's media defaults under its policies, with the account's codecs.
CallMediaSettings default_call_settings(const Engine& engine, std::optional<uint32_t> account);

// One operation's ICE attempt, holding the settings' TURN client, and the
// mapped address chosen for it; released on every way out.
struct CallAttempt {
  CallAttempt(MediaTables& tables, CallMediaSettings& settings);
  ~CallAttempt();
  CallAttempt(const CallAttempt&) = delete;
  CallAttempt& operator=(const CallAttempt&) = delete;

  IceAttempt ice;
  std::optional<SocketAddress> mapped;

 private:
  MediaTables& tables_;
};

// A new call's offer on `media_address`, written before the INVITE that
// carries it is sent, and filed as the call's entry once the agent made the
// call. Dropped unfiled (the INVITE refused), it leaves nothing behind.
class CallOffer {
 public:
  CallOffer(Engine& engine, const SocketAddress& media_address, CallMediaSettings settings);
  CallOffer(const CallOffer&) = delete;
  CallOffer& operator=(const CallOffer&) = delete;

  // The call's ids drawn from `endpoint`, then its SDES keys, DTLS set-up and
  // ICE; `signalling_secure` says whether the INVITE's signalling is
  // encrypted, which SDES keys may require.
  Result<void, MediaError> write(core::Endpoint& endpoint, bool signalling_secure, Instant now);
  const core::sdp::SessionDescription& description() const { return description_; }
  // The call the agent made with the written offer: its ICE plan and entry.
  void file(uint32_t call, Instant now);

 private:
  Engine& engine_;
  SocketAddress media_address_;
  CallMediaSettings settings_;
  CallAttempt attempt_;
  CallRandomValues random_;
  core::sdp::SessionDescription description_;
  std::optional<DtlsSetup> dtls_;
  std::optional<IceDescription> ice_;
  bool warn_ = false;
};

Result<void, MediaError> call_answer_offer(Engine& engine, ua::Agent& agent, uint32_t call,
                                           const SocketAddress& media_address, CallMediaSettings settings, Instant now);
Result<void, MediaError> ring_media_offer(Engine& engine, ua::Agent& agent, uint32_t call,
                                          const SocketAddress& media_address, CallMediaSettings settings, Instant now);

// The same with the defaults and the profile the call's entry holds.
Result<void, MediaError> call_answer_media_body(Engine& engine, ua::Agent& agent, uint32_t call,
                                                const SocketAddress& media_address, Instant now);
Result<void, MediaError> ring_media_body(Engine& engine, ua::Agent& agent, uint32_t call,
                                         const SocketAddress& media_address, Instant now);

// Once per call.
void warn_sdes_in_clear(Engine& engine, uint32_t call, Instant now);

}  // namespace tovrek::engine
