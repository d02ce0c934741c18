#pragma once
// The call operations that give a call its media: placing with an offer,
// placing the call a received transfer asks for, the final answer and the
// early answer. Each prepares DTLS-SRTP and ICE,
// writes the description, checks where SDES keys may travel and hands the
// SIP side to the user agent; only once the agent took the message is the
// call's entry filed. A failure files nothing, and the TURN client the
// settings carried waits on the relay returns.
#include <cstdint>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek/session/call_entry.hpp"
#include "tovrek/session/media_error.hpp"

namespace tovrek::engine {

struct Engine;

// The stack's media defaults under its policies, with the account's codecs.
CallMediaSettings default_call_settings(const Engine& engine, std::optional<uint32_t> account);

Result<uint32_t, MediaError> call_place_offer(Engine& engine, ua::Agent& agent, uint32_t account,
                                              ua::CallRequest request, const SocketAddress& media_address,
                                              CallMediaSettings settings, Instant now);
// The call a REFER received on `referring` (a call or a referral) asks for.
Result<uint32_t, MediaError> accept_transfer_offer(Engine& engine, ua::Agent& agent, uint32_t referring,
                                                   const ua::ReferralCallOptions& options,
                                                   const SocketAddress& media_address, CallMediaSettings settings,
                                                   Instant now);
Result<void, MediaError> call_answer_offer(Engine& engine, ua::Agent& agent, uint32_t call,
                                           const SocketAddress& media_address, CallMediaSettings settings, Instant now);
Result<void, MediaError> ring_media_offer(Engine& engine, ua::Agent& agent, uint32_t call,
                                          const SocketAddress& media_address, CallMediaSettings settings, Instant now);

// The same with the defaults; a referred call takes its referring call's
// account's, and the answers keep the profile the call's entry holds.
Result<uint32_t, MediaError> call_place_body(Engine& engine, ua::Agent& agent, uint32_t account,
                                             ua::CallRequest request, const SocketAddress& media_address, Instant now);
Result<uint32_t, MediaError> accept_transfer_body(Engine& engine, ua::Agent& agent, uint32_t referring,
                                                  const ua::ReferralCallOptions& options,
                                                  const SocketAddress& media_address, Instant now);
Result<void, MediaError> call_answer_media_body(Engine& engine, ua::Agent& agent, uint32_t call,
                                                const SocketAddress& media_address, Instant now);
Result<void, MediaError> ring_media_body(Engine& engine, ua::Agent& agent, uint32_t call,
                                         const SocketAddress& media_address, Instant now);

// Once per call.
void warn_sdes_in_clear(Engine& engine, uint32_t call, Instant now);

}  // namespace tovrek::engine
