// New offer/answer exchanges inside a call that has a session. On a call
// whose descriptions the application writes, the host answers or refuses
// the far end's change; on one whose descriptions this stack writes, the
// host starts changes of its own (codec order, media address, ICE restart)
// and the stack answers the far end's by itself.
#include <optional>
#include <string_view>

#include "tovrek-ffi/call/call_arguments.hpp"
#include "tovrek-ffi/call/media_socket.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ffi/stack/call_frame.hpp"
#include "tovrek-ffi/stack/stack_config.hpp"

using tovrek::make_unexpected;
using tovrek::Result;
using tovrek::ffi::ApiError;

namespace tovrek::ffi {
namespace {

constexpr std::string_view kStackAnswersChanges =
    "this stack writes the descriptions for this call and has already answered the change the far end offered";
constexpr std::string_view kNoStackDescription =
    "the stack writes no description for this call: it was placed or answered without media_address, so its offers "
    "are the application's";

// The frame of accept_session and reject_session, which answer for calls
// the application describes: `answer(stack::Stack&, call id, now)`.
template <class Answer>
Result<void, ApiError> run_host_answer(TovrekHandle stack, TovrekHandle call, uint64_t now_ms, Answer&& answer) {
  return enter_call(stack, call, StackCall{.now_ms = now_ms},
                    [&](ApiStack& s, ua::CallHandle id, const StackFrameContext& frame) -> Result<void, ApiError> {
                      if (s.inner().core.runs_media(id))
                        return make_unexpected(ApiError(TovrekStatus::WrongState, std::string(kStackAnswersChanges)));
                      return answer(s.inner().core, id, *frame.now);
                    });
}

// The media side's refusal of a re-offer as the host reads it: no entry
// means the application writes the call's descriptions, `own` replaces the
// sentence of one refusal, and a refusal of the agent keeps the agent's
// status. The agent refused before it changed anything, so its own check
// names the same cause with its type.
ApiError reoffer_refusal(const stack::Stack& core, ua::CallHandle call, const engine::MediaError& error,
                         std::optional<std::pair<engine::MediaError::Kind, std::string_view>> own = std::nullopt) {
  using Kind = engine::MediaError::Kind;
  if (error.kind == Kind::NoSuchCall) return ApiError(TovrekStatus::WrongState, std::string(kNoStackDescription));
  if (own && error.kind == own->first) return ApiError(TovrekStatus::WrongState, std::string(own->second));
  if (error.kind == Kind::Signalling) {
    if (auto route = core.check_session_change(call); !route) return agent_error_to_status(route.error());
  }
  return engine_error_to_status(error);
}

// The frame of the three re-offering exports: `offer(StackInner&, call id, now)`
// asks the media side for the next offer.
template <class Offer>
Result<void, ApiError> run_reoffer(TovrekHandle stack, TovrekHandle call, uint64_t now_ms, Offer&& offer) {
  return enter_call(stack, call, StackCall{.now_ms = now_ms},
                    [&](ApiStack& s, ua::CallHandle id, const StackFrameContext& frame) -> Result<void, ApiError> {
                      // The engine keeps an entry for every call; only these are its to describe.
                      if (!s.inner().core.runs_media(id))
                        return make_unexpected(ApiError(TovrekStatus::WrongState, std::string(kNoStackDescription)));
                      return offer(s.inner(), id, *frame.now);
                    });
}

Result<void, ApiError> accept_call_session(TovrekHandle stack, TovrekHandle call, const uint8_t* sdp, size_t sdp_len,
                                           uint64_t now_ms) {
  return run_host_answer(
      stack, call, now_ms, [&](stack::Stack& core, ua::CallHandle id, Instant now) -> Result<void, ApiError> {
        auto answer = read_answer_sdp(sdp, sdp_len);
        if (!answer) return make_unexpected(std::move(answer.error()));
        if (!*answer) {
          return make_unexpected(ApiError(
              TovrekStatus::InvalidArgument,
              "sdp is required: the far end's change carried an offer, and an offer is answered with a session "
              "description (RFC 3264 §5)"));
        }
        auto sent = core.accept_session(id, std::move(**answer), now);
        if (!sent) return make_unexpected(agent_error_to_status(sent.error()));
        return {};
      });
}

Result<void, ApiError> reject_call_session(TovrekHandle stack, TovrekHandle call, uint32_t status, uint64_t now_ms) {
  return run_host_answer(
      stack, call, now_ms, [&](stack::Stack& core, ua::CallHandle id, Instant now) -> Result<void, ApiError> {
        // A 2xx would accept the change with no answer, a 1xx answer nothing.
        auto code = refusal_status(status);
        if (!code) return make_unexpected(std::move(code.error()));
        auto sent = core.reject_session(id, *code, now);
        if (!sent) return make_unexpected(agent_error_to_status(sent.error()));
        return {};
      });
}

Result<void, ApiError> change_call_codecs(TovrekHandle stack, TovrekHandle call, const char* codecs, size_t codecs_len,
                                          uint64_t now_ms) {
  auto text = read_required_text(codecs, codecs_len, "codecs");
  if (!text) return make_unexpected(std::move(text.error()));
  if (auto names = parse_codec_list(*text, "codecs"); !names) return make_unexpected(std::move(names.error()));
  return run_reoffer(stack, call, now_ms, [&](StackInner& inner, ua::CallHandle id, Instant now) -> Result<void, ApiError> {
    auto sent = inner.core.change_codecs(id, *text, now);
    if (!sent) return make_unexpected(reoffer_refusal(inner.core, id, sent.error()));
    return {};
  });
}

Result<void, ApiError> readdress_call_media(TovrekHandle stack, TovrekHandle call, const char* media_address,
                                            size_t media_address_len, const char* public_address,
                                            size_t public_address_len, uint64_t now_ms) {
  using Kind = engine::MediaError::Kind;
  auto media = read_address_argument(media_address, media_address_len, "media_address");
  if (!media) return make_unexpected(std::move(media.error()));
  std::optional<SocketAddress> mapped;
  if (public_address_len != 0) {
    auto given = read_address_argument(public_address, public_address_len, "public_address");
    if (!given) return make_unexpected(std::move(given.error()));
    mapped = *given;
  }
  return run_reoffer(stack, call, now_ms, [&](StackInner& inner, ua::CallHandle id, Instant now) -> Result<void, ApiError> {
    if (auto in_range = check_rtp_range_port(inner, media->port()); !in_range) return in_range;
    auto sent = inner.core.media_readdress(id, *media, mapped, now);
    if (!sent) {
      return make_unexpected(reoffer_refusal(
          inner.core, id, sent.error(),
          std::pair{Kind::MovesWithIce, std::string_view("this call runs ICE, whose candidates name the old "
                                                         "socket: tovrek_call_restart_ice moves it, not a new "
                                                         "address")}));
    }
    return {};
  });
}

Result<void, ApiError> restart_call_ice(TovrekHandle stack, TovrekHandle call, uint64_t now_ms) {
  using Kind = engine::MediaError::Kind;
  return run_reoffer(stack, call, now_ms, [&](StackInner& inner, ua::CallHandle id, Instant now) -> Result<void, ApiError> {
    auto sent = inner.core.restart_ice(id, now);
    if (!sent) {
      return make_unexpected(reoffer_refusal(
          inner.core, id, sent.error(),
          std::pair{Kind::NoIce, std::string_view("this call runs no ICE agent to restart: its policy offered "
                                                  "none, or the far end answered without it")}));
    }
    return {};
  });
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_call_accept_session(TovrekHandle stack, TovrekHandle call, const uint8_t* sdp,
                                                              size_t sdp_len, uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::accept_call_session(stack, call, sdp, sdp_len, now_ms); });
}

extern "C" TOVREK_API TovrekStatus tovrek_call_reject_session(TovrekHandle stack, TovrekHandle call, uint32_t status,
                                                              uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::reject_call_session(stack, call, status, now_ms); });
}

extern "C" TOVREK_API TovrekStatus tovrek_call_change_codecs(TovrekHandle stack, TovrekHandle call, const char* codecs,
                                                             size_t codecs_len, uint64_t now_ms) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::change_call_codecs(stack, call, codecs, codecs_len, now_ms); });
}

extern "C" TOVREK_API TovrekStatus tovrek_call_media_readdress(TovrekHandle stack, TovrekHandle call,
                                                               const char* media_address, size_t media_address_len,
                                                               const char* public_address, size_t public_address_len,
                                                               uint64_t now_ms) {
  return tovrek::ffi::run_export([&] {
    return tovrek::ffi::readdress_call_media(stack, call, media_address, media_address_len, public_address,
                                             public_address_len, now_ms);
  });
}

extern "C" TOVREK_API TovrekStatus tovrek_call_restart_ice(TovrekHandle stack, TovrekHandle call, uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::restart_call_ice(stack, call, now_ms); });
}
