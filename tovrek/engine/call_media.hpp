#pragma once
// The call operations that give a call its media: the offer of a new call
// (placed, or the call a received transfer asks for), the final answer and
// the early answer. Each prepares DTLS-SRTP and ICE, writes the description
// and checks where SDES keys may travel; only once the user agent took the
// message is the call's entry filed. A failure files nothing, and the TURN
// client the settings carried waits on the relay returns. The engine only
// writes and files: the stack has the agent send what it wrote.
#include <cstdint>
#include <optional>
#include <string>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek/engine/call_facts.hpp"
#include "tovrek/session/call_entry.hpp"
#include "tovrek/session/dtls_setup.hpp"
#include "tovrek/session/media_error.hpp"

namespace tovrek::core {
class Endpoint;
}  // namespace tovrek::core

namespace tovrek::session {
struct MediaTables;
}  // namespace tovrek::session

namespace tovrek::engine {

struct Engine;

// The stack's media defaults under its policies, with the account's codecs.
session::CallMediaSettings default_call_settings(const Engine& engine, std::optional<uint32_t> account);

// One operation's ICE attempt, holding the settings' TURN client, and the
// mapped address chosen for it; released on every way out.
struct CallAttempt {
  CallAttempt(session::MediaTables& tables, session::CallMediaSettings& settings);
  ~CallAttempt();
  CallAttempt(const CallAttempt&) = delete;
  CallAttempt& operator=(const CallAttempt&) = delete;

  session::IceAttempt ice;
  std::optional<SocketAddress> mapped;

 private:
  session::MediaTables& tables_;
};

// A new call's offer on `media_address`, written before the INVITE that
// carries it is sent, and filed as the call's entry once the agent made the
// call. Dropped unfiled (the INVITE refused), it leaves nothing behind.
class CallOffer {
 public:
  CallOffer(Engine& engine, const SocketAddress& media_address, session::CallMediaSettings settings);
  CallOffer(const CallOffer&) = delete;
  CallOffer& operator=(const CallOffer&) = delete;

  // The call's ids drawn from `endpoint`, then its SDES keys, DTLS set-up and
  // ICE; `signalling_secure` says whether the INVITE's signalling is
  // encrypted, which SDES keys may require.
  Result<void, session::MediaError> write(core::Endpoint& endpoint, bool signalling_secure, Instant now);
  const core::sdp::SessionDescription& description() const { return description_; }
  // The call the agent made with the written offer: its ICE plan and entry.
  void file(uint32_t call, Instant now);

 private:
  Engine& engine_;
  SocketAddress media_address_;
  session::CallMediaSettings settings_;
  CallAttempt attempt_;
  session::CallRandomValues random_;
  core::sdp::SessionDescription description_;
  std::optional<session::DtlsSetup> dtls_;
  std::optional<session::IceDescription> ice_;
  bool warn_ = false;
};

// The final or the early answer to a received call on `media_address`,
// written from the call's entry and facts (reading, never sending) and filed
// in it once the agent took it. Dropped unfiled, it leaves the entry as it
// was.
class CallAnswer {
 public:
  CallAnswer(Engine& engine, uint32_t call, const SocketAddress& media_address, session::CallMediaSettings settings);
  CallAnswer(const CallAnswer&) = delete;
  CallAnswer& operator=(const CallAnswer&) = delete;

  // Why nothing is answered; with `reject` the offer cannot be served and is
  // refused with a 488 first, saying why in `warning` when it can.
  struct Refusal {
    session::MediaError why;
    bool reject = false;
    std::optional<std::string> warning = std::nullopt;
  };
  // The final answer. Once an early answer went out it stands: the agent
  // sends it again (with the description() unless the call requires 100rel)
  // and nothing is filed.
  enum class Final : uint8_t { New, Standing };
  Result<Final, Refusal> write_final(const CallFacts& facts, Instant now);
  // The early answer; refused for a call answered already or holding an
  // offer of the far end's the agent has not answered.
  Result<void, Refusal> write_early(const CallFacts& facts, Instant now);
  // What the agent sends; none for a standing answer sent without a body.
  const core::sdp::SessionDescription* description() const { return description_; }
  // The written answer the agent took, filed in the call's entry; the early
  // one starts the call's media session.
  void file(Instant now);

 private:
  Result<void, Refusal> write(const CallFacts& facts, Instant now);
  static Refusal refused_offer(session::MediaError why);

  Engine& engine_;
  uint32_t call_;
  SocketAddress media_address_;
  session::CallMediaSettings settings_;
  CallAttempt attempt_;
  session::CallEntry* entry_ = nullptr;
  bool early_ = false;
  bool answers_offer_ = false;
  core::sdp::SessionDescription written_;
  const core::sdp::SessionDescription* description_ = nullptr;
  std::optional<session::DtlsSetup> dtls_;
  std::optional<session::IceDescription> ice_;
  bool warn_ = false;
};

// The settings an answer starts from: the defaults with the profile the
// call's entry keeps; none without an entry.
std::optional<session::CallMediaSettings> answer_call_settings(const Engine& engine, uint32_t call);

// The agent's refusal of a call's message, as the media's error.
session::MediaError agent_refused(const ua::Error& error);

// Once per call.
void warn_sdes_in_clear(Engine& engine, uint32_t call, Instant now);

}  // namespace tovrek::engine
