// New offers of this end's own on a call whose media this stack runs: a new
// codec order, a new media address, an ICE restart. Only calls placed or
// answered with media of this stack's are its to describe, although the
// media side keeps an entry for every call.
#include <optional>
#include <utility>

#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/stack/media_reoffers.hpp"
#include "tovrek/stack/stack.hpp"

namespace tovrek::stack {
namespace {

using Kind = session::MediaError::Kind;

// The media side's refusal as the host reads it: `own` is the one kind of
// refusal the offer names itself. The agent refused before anything
// changed, so its own check names the same cause with its type.
ReofferRefusal reoffer_refusal(Stack& stack, ua::CallHandle call, session::MediaError error,
                               std::optional<std::pair<Kind, ReofferRefusal>> own = std::nullopt) {
  if (error.kind == Kind::NoSuchCall) return ReofferRefusal{ReofferRefusal::NotStackMedia{}};
  if (own && error.kind == own->first) return std::move(own->second);
  if (error.kind == Kind::Signalling) {
    if (auto route = stack.call_commands().check_session_change(call); !route) return ReofferRefusal{std::move(route.error())};
  }
  return ReofferRefusal{std::move(error)};
}

}  // namespace

Result<void, ReofferRefusal> Stack::change_codecs(ua::CallHandle call, std::string_view codecs, Instant now) {
  if (!runs_media(call)) return make_unexpected(ReofferRefusal{ReofferRefusal::NotStackMedia{}});
  auto sent = send_codec_change(engine_, agent_, call, codecs, now);
  if (!sent) return make_unexpected(reoffer_refusal(*this, call, std::move(sent.error())));
  return {};
}

Result<void, ReofferRefusal> Stack::media_readdress(ua::CallHandle call, const SocketAddress& media,
                                                    std::optional<SocketAddress> mapped, Instant now) {
  if (!runs_media(call)) return make_unexpected(ReofferRefusal{ReofferRefusal::NotStackMedia{}});
  if (const auto range = rtp_port_range(); range && !range->holds_pair_at(media.port()))
    return make_unexpected(ReofferRefusal{ReofferRefusal::PortOutsideRange{*range}});
  auto sent = send_media_readdress(engine_, agent_, call, media, mapped, now);
  if (!sent) {
    return make_unexpected(reoffer_refusal(
        *this, call, std::move(sent.error()),
        std::pair{Kind::MovesWithIce, ReofferRefusal{ReofferRefusal::MovesWithIce{}}}));
  }
  return {};
}

Result<void, ReofferRefusal> Stack::restart_ice(ua::CallHandle call, Instant now) {
  if (!runs_media(call)) return make_unexpected(ReofferRefusal{ReofferRefusal::NotStackMedia{}});
  auto sent = send_ice_restart(engine_, agent_, call, now);
  if (!sent) {
    return make_unexpected(reoffer_refusal(*this, call, std::move(sent.error()),
                                           std::pair{Kind::NoIce, ReofferRefusal{ReofferRefusal::NoIce{}}}));
  }
  return {};
}

}  // namespace tovrek::stack
