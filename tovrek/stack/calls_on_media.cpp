// Placing, ringing and answering calls with media this stack runs: the
// account's SRTP floor, the media socket's readiness, the call's media
// settings over its account's, then the media side's offer or answer. The
// relays any call gave back return to the TURN client whether or not the
// call goes ahead; one that does holds its socket, which the stack stops
// keeping mapped.
#include <utility>

#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/session/media_settings.hpp"
#include "tovrek/stack/agent_call_facts.hpp"
#include "tovrek/stack/media_answers.hpp"
#include "tovrek/stack/media_offers.hpp"
#include "tovrek/stack/stack.hpp"

namespace tovrek::stack {
namespace {

using session::SrtpPolicy;

// What a call may ask for on an account at `account_mode`.
bool srtp_mode_allowed(SrtpPolicy account_mode, SrtpPolicy call) {
  // The modes are matched by case, not compared as numbers. An account at Required lets a call ask
  // for DtlsOrSdes, while one at DtlsRequired refuses both Required and DtlsOrSdes. An account at
  // any other mode sets no floor.
  switch (account_mode) {
    case SrtpPolicy::DtlsRequired:
      return call == SrtpPolicy::DtlsRequired;
    case SrtpPolicy::Required:
    case SrtpPolicy::DtlsOrSdes:
      return call == SrtpPolicy::Required || call == SrtpPolicy::DtlsRequired || call == SrtpPolicy::DtlsOrSdes;
    default:
      return true;
  }
}

// The type of `why` picks the variant's alternative, so one helper serves the stack's own reasons,
// the agent's errors and the media side's.
MediaCallRefusal refused(auto why) { return MediaCallRefusal{std::move(why)}; }

}  // namespace

// Empty both for no account and for an account with no mode stored; callers then apply no floor
// and no override.
std::optional<SrtpPolicy> Stack::account_srtp_mode(std::optional<ua::AccountId> account) const {
  if (!account) return std::nullopt;
  auto it = account_srtp_modes_.find(*account);
  if (it == account_srtp_modes_.end()) return std::nullopt;
  return it->second;
}

Result<Stack::MediaSocketState, MediaCallRefusal> Stack::check_media_socket(const SocketAddress& media) const {
  // Without a configured range any port passes.
  if (const auto range = rtp_port_range(); range && !range->holds_pair_at(media.port()))
    return make_unexpected(refused(MediaCallRefusal::PortOutsideRange{*range}));
  MediaSocketState out;
  const SocketNatStatus status = socket_nat_status(media);
  // Only a pending mapping refuses the call. Any other state but Mapped goes on with no public
  // address.
  if (status.mapping == SocketNatStatus::Mapping::Pending)
    return make_unexpected(refused(MediaCallRefusal::MappingPending{}));
  if (status.mapping == SocketNatStatus::Mapping::Mapped) out.public_address = status.mapped;
  const MediaRelay relay = media_relay(media);
  if (relay == MediaRelay::NoServer) return out;
  if (relay == MediaRelay::StreamOpening) return make_unexpected(refused(MediaCallRefusal::RelayStreamOpening{}));
  if (relay == MediaRelay::AllocationPending) return make_unexpected(refused(MediaCallRefusal::RelayPending{}));
  // The two waiting states have returned by now, so whatever else is not Relayed goes on without a
  // relay.
  out.relay = relay == MediaRelay::Relayed;
  return out;
}

Result<std::optional<session::CallMediaSettings>, MediaCallRefusal> Stack::media_call_settings(
    std::optional<ua::AccountId> account, const MediaCallRequest& request, const MediaSocketState& socket) {
  const std::optional<SrtpPolicy> account_mode = account_srtp_mode(account);
  const bool own = request.srtp || request.ice || request.feedback || request.codecs;
  // Nothing sets this call apart from the defaults, so the media side is handed an empty optional
  // instead of a filled copy of them.
  if (!own && !socket.public_address && !socket.relay && !request.text_address && !account_mode)
    return std::optional<session::CallMediaSettings>();

  session::CallMediaSettings settings = call_media_defaults(account);
  // Later lines win: the account's mode replaces the default, then the call's replaces the
  // account's. With the account at Required and the call at DtlsRequired, DtlsRequired stands.
  // start_media_call has already refused a request below the account's floor, so this order cannot
  // lower it.
  if (account_mode) settings.profile.srtp_policy = *account_mode;
  if (request.srtp) settings.profile.srtp_policy = *request.srtp;
  if (request.ice) settings.profile.ice_policy = *request.ice;
  // A request can turn feedback on but not off: false leaves the default as it is.
  if (request.feedback) settings.profile.feedback = true;
  if (request.codecs) {
    // Starts from the account's codec settings so that their frame length is kept, then fits the
    // call's own codecs to it. A list that cannot be fitted refuses the call.
    session::MediaSettings order = call_codecs(account);
    order.codecs = *request.codecs;
    auto fitted = session::set_frame_ms(order, order.frame_ms);
    if (!fitted) return make_unexpected(refused(std::move(fitted.error())));
    settings.profile.codecs = fitted->codecs;
  }
  settings.mapped_address = socket.public_address;
  settings.text_address = request.text_address;
  // Taken last, after the one step here that can fail, so a refused codec list does not take the
  // socket's relay from the TURN client.
  if (socket.relay) settings.turn = take_call_relay(request.media);
  return std::optional<session::CallMediaSettings>(std::move(settings));
}

template <class Offer>
Result<ua::CallHandle, MediaCallRefusal> Stack::start_media_call(std::optional<ua::AccountId> account,
                                                                 const MediaCallRequest& request,
                                                                 std::optional<ua::CallHandle> answered, Instant now,
                                                                 Offer&& offer) {
  // The steps run in a lambda called on the spot, so that every early return still reaches
  // adopt_call_relays below. The SRTP floor comes first, before the agent or the socket is
  // touched, and `offer` runs only when all checks have passed.
  auto started = [&]() -> Result<ua::CallHandle, MediaCallRefusal> {
    const std::optional<SrtpPolicy> account_mode = account_srtp_mode(account);
    if (account_mode && request.srtp && !srtp_mode_allowed(*account_mode, *request.srtp))
      return make_unexpected(refused(MediaCallRefusal::SrtpBelowAccount{*request.srtp, *account_mode}));
    // Only an answered call already has a handle to mark.
    if (answered && request.focus) {
      if (auto focus = call_commands().set_focus(*answered, true); !focus) return make_unexpected(refused(std::move(focus.error())));
    }
    auto socket = check_media_socket(request.media);
    if (!socket) return make_unexpected(std::move(socket.error()));
    auto settings = media_call_settings(account, request, *socket);
    if (!settings) return make_unexpected(std::move(settings.error()));
    Result<ua::CallHandle, session::MediaError> call = offer(std::move(*settings));
    if (!call) return make_unexpected(refused(std::move(call.error())));
    return *call;
  }();
  adopt_call_relays(now);
  if (!started) return started;
  release_socket_mapping(request.media, now);
  // From here runs_media is true for the call, so accept_session and reject_session refuse the
  // host's own answers on it.
  media_calls_.insert(*started);
  return started;
}

Result<ua::CallHandle, MediaCallRefusal> Stack::place_on_media(ua::AccountId account, ua::CallRequest request,
                                                               const MediaCallRequest& media, Instant now) {
  // The request is moved inside the callback, which start_media_call runs at most once; a call
  // refused by the checks leaves it unsent.
  return start_media_call(account, media, std::nullopt, now, [&](std::optional<session::CallMediaSettings> settings) {
    return send_media_offer(engine_, agent_, account, std::move(request), media.media, std::move(settings), now);
  });
}

ReferralPlacement<MediaCallRefusal> Stack::accept_transfer_on_media(ua::CallHandle referring,
                                                                    const ua::ReferralCallOptions& options,
                                                                    const MediaCallRequest& media, Instant now) {
  // Read before the offer goes out, as in accept_referral: a refusal by the checks leaves the
  // referral waiting, and the flag then stays false.
  const bool waiting = is_referral(referring);
  ReferralPlacement<MediaCallRefusal> out{start_media_call(
      AgentCallFacts(agent_).account(referring), media, std::nullopt, now,
      [&](std::optional<session::CallMediaSettings> settings) {
        return send_referred_media_offer(engine_, agent_, referring, options, media.media, std::move(settings), now);
      })};
  out.referral_ended = waiting && !is_referral(referring);
  return out;
}

Result<void, MediaCallRefusal> Stack::answer_on_media(ua::CallHandle call, const MediaCallRequest& media, bool ring,
                                                      Instant now) {
  // Passing the call as `answered` lets the focus mark apply. Ringing and answering report only
  // success or an error, so the callback returns the call's own handle to fit the shape that
  // placing uses.
  auto answered = start_media_call(
      AgentCallFacts(agent_).account(call), media, call, now,
      [&](std::optional<session::CallMediaSettings> settings) -> Result<ua::CallHandle, session::MediaError> {
        Result<void, session::MediaError> sent =
            ring ? send_media_ring(engine_, agent_, call, media.media, std::move(settings), now)
                 : send_media_answer(engine_, agent_, call, media.media, std::move(settings), now);
        if (!sent) return make_unexpected(std::move(sent.error()));
        return call;
      });
  if (!answered) return make_unexpected(std::move(answered.error()));
  return {};
}

}  // namespace tovrek::stack
