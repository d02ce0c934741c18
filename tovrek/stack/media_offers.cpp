#include "tovrek/stack/media_offers.hpp"

#include <utility>

#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/transfer/transfer_commands.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/stack/agent_call_facts.hpp"

namespace tovrek::stack {
namespace {

// The placed and the referred call differ only in how the INVITE goes and
// which signalling carries it.
template <class Send>
Result<ua::CallHandle, session::MediaError> offer_new_call(engine::Engine& engine, ua::Agent& agent,
                                                           bool signalling_secure, const SocketAddress& media,
                                                           session::CallMediaSettings settings, Instant now,
                                                           Send&& send) {
  engine::CallOffer offer(engine, media, std::move(settings));
  if (auto written = offer.write(endpoint_of(agent), signalling_secure, now); !written)
    return make_unexpected(std::move(written.error()));
  Result<ua::CallHandle, ua::Error> call = send(ua::PlacedOffer::written(offer.description()));
  if (!call) return make_unexpected(engine::agent_refused(call.error()));
  offer.file(*call, now);
  return *call;
}

}  // namespace

Result<ua::CallHandle, session::MediaError> send_media_offer(engine::Engine& engine, ua::Agent& agent,
                                                             ua::AccountId account, ua::CallRequest request,
                                                             const SocketAddress& media,
                                                             std::optional<session::CallMediaSettings> settings,
                                                             Instant now) {
  session::CallMediaSettings chosen = settings ? std::move(*settings) : engine::default_call_settings(engine, account);
  const bool secure = AgentCallFacts(agent).signalling_secure(account, request) == 1;
  return offer_new_call(engine, agent, secure, media, std::move(chosen), now, [&](ua::PlacedOffer offer) {
    return call_commands_of(agent).send_invite(account, ua::CallRequest::with_offer(std::move(request), std::move(offer)),
                                             now);
  });
}

Result<ua::CallHandle, session::MediaError> send_referred_media_offer(
    engine::Engine& engine, ua::Agent& agent, ua::CallHandle referring, const ua::ReferralCallOptions& options,
    const SocketAddress& media, std::optional<session::CallMediaSettings> settings, Instant now) {
  session::CallMediaSettings chosen =
      settings ? std::move(*settings) : engine::default_call_settings(engine, AgentCallFacts(agent).account(referring));
  // The referred call's keys go in its own INVITE: secure only when that
  // INVITE's transport and the signalling the REFER came in on both are. A
  // referral out of any call has no transport of its own: not secure.
  const bool secure = referral_signalling_secure(agent, referring, options) == 1;
  return offer_new_call(engine, agent, secure, media, std::move(chosen), now, [&](ua::PlacedOffer offer) {
    return transfer_commands_of(agent).accept_referral(referring, std::move(offer), options, now);
  });
}

}  // namespace tovrek::stack
