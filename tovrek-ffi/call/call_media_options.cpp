/*
 * Settles which SRTP mode a call may use and lays the call's own media choices over its account's
 * defaults. The account's mode comes from account_srtp_mode, and check_call_srtp measures the
 * call's wish against it. build_call_media_options does not repeat that check and lets the call's
 * mode win, so the check has to come first.
 */
#include "tovrek-ffi/call/call_media_options.hpp"

#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ffi/stack/api_stack.hpp"
#include "tovrek/engine/call_media.hpp"
#include "tovrek/engine/settings.hpp"

namespace tovrek::ffi {
namespace {

using engine::SrtpPolicy;

// What a call may ask for on an account at `account_mode`.
bool srtp_mode_allowed(SrtpPolicy account_mode, SrtpPolicy call) {
  // An account at Required accepts DtlsOrSdes from a call, while one at DtlsRequired refuses it,
  // since that mode would also let SDES in. Account modes not listed set no lower bound.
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

}  // namespace

std::optional<SrtpPolicy> account_srtp_mode(const StackInner& inner, ua::AccountId account) {
  auto it = inner.core.account_srtp_modes().find(account);
  if (it == inner.core.account_srtp_modes().end()) return std::nullopt;
  return srtp_mode_from_abi(it->second);
}

Result<void, ApiError> check_call_srtp(std::optional<SrtpPolicy> account_mode, const CallSettings& call) {
  // With no account mode there is nothing to fall below, and a call that names none inherits the
  // account's.
  if (!account_mode || !call.srtp || srtp_mode_allowed(*account_mode, *call.srtp)) return {};
  return make_unexpected(api_error(
      TovrekStatus::SecurityPolicy,
      "this call asked for {}, and its account requires SRTP ({}): a call may ask for more than its account and never "
      "for less",
      srtp_mode_name(*call.srtp), srtp_mode_name(*account_mode)));
}

Result<std::optional<engine::CallMediaSettings>, ApiError> build_call_media_options(StackInner& inner,
                                                                                   const CallMediaRequest& request) {
  const CallSettings& call = *request.settings;
  const auto& codecs = *request.codecs;
  const std::optional<SrtpPolicy> account_mode =
      request.account ? account_srtp_mode(inner, *request.account) : std::nullopt;
  const bool own = call.srtp || call.ice || call.feedback || codecs;
  if (!own && !request.socket.public_address && !request.socket.relay && !request.text_address && !account_mode)
    return std::optional<engine::CallMediaSettings>();

  engine::CallMediaSettings settings = inner.core.call_media_defaults(request.account);
  // Order matters: the account's mode replaces the default, then the call's replaces both.
  if (account_mode) settings.profile.srtp_policy = *account_mode;
  if (call.srtp) settings.profile.srtp_policy = *call.srtp;
  if (call.ice) settings.profile.ice_policy = *call.ice;
  if (call.feedback) settings.profile.feedback = true;
  if (codecs) {
    engine::MediaSettings order = inner.core.call_codecs(request.account);
    order.codecs = *codecs;
    // The account's frame length is applied again because the codec list under it has changed; a
    // list that cannot carry it is refused.
    auto fitted = engine::set_frame_ms(order, order.frame_ms);
    if (!fitted) return make_unexpected(engine_error_to_status(fitted.error()));
    settings.profile.codecs = fitted->codecs;
  }
  settings.mapped_address = request.socket.public_address;
  settings.text_address = request.text_address;
  // The relay is taken last, after the one step that can fail, so a refused codec list leaves it
  // with its socket.
  if (request.socket.relay) settings.turn = inner.core.take_call_relay(request.media_address);
  return std::optional<engine::CallMediaSettings>(std::move(settings));
}

}  // namespace tovrek::ffi
