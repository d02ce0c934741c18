// New offer/answer exchanges inside a call that has a session. On a call
// whose descriptions the application writes, the host answers or refuses
// the far end's change; on one whose descriptions this stack writes, the
// host starts changes of its own (codec order, media address, ICE restart)
// and the stack answers the far end's by itself.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tovrek-ffi/call/call_arguments.hpp"
#include "tovrek-ffi/call/call_frame.hpp"
#include "tovrek-ffi/call/media_socket.hpp"
#include "tovrek-ffi/handle/stack_config.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"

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

// The stack's refusal of the host's answer to a change; `unsent` is the
// refusal of an argument that gave nothing to send.
ApiError session_answer_error(const stack::SessionAnswerRefusal& refusal, ApiError unsent) {
  using R = stack::SessionAnswerRefusal;
  // The stack's own reasons come before the argument's: a host that answers a change the stack
  // handles by itself learns that, not that its argument was bad.
  if (std::holds_alternative<R::StackAnswers>(refusal.why))
    return ApiError(TovrekStatus::WrongState, std::string(kStackAnswersChanges));
  if (const auto* agent = std::get_if<ua::Error>(&refusal.why)) return agent_error_to_status(*agent);
  // Any other reason means there was nothing to send, and only the caller knows why, so the error
  // it prepared is returned as it stands.
  return unsent;
}

// The stack's refusal of a re-offer, where the new media address is
// `media_address`.
ApiError reoffer_error(const stack::ReofferRefusal& refusal,
                       std::optional<SocketAddress> media_address = std::nullopt) {
  using R = stack::ReofferRefusal;
  // One overload for each reason in the variant. std::visit needs them all, so a new reason that
  // converts to none of these types stops the build here until it is given a text.
  struct Texts {
    std::optional<SocketAddress> media;
    ApiError operator()(const R::NotStackMedia&) const {
      return ApiError(TovrekStatus::WrongState, std::string(kNoStackDescription));
    }
    // Wraps the range in a MediaCallRefusal so that media_call_error words it, and a bad port
    // reads the same here as in any other media refusal. It dereferences the address, so a request
    // that can be refused for its port must pass one to reoffer_error, as readdress_call_media
    // does.
    ApiError operator()(const R::PortOutsideRange& outside) const {
      return media_call_error(stack::MediaCallRefusal{stack::MediaCallRefusal::PortOutsideRange{outside.range}},
                              *media);
    }
    ApiError operator()(const R::MovesWithIce&) const {
      return ApiError(TovrekStatus::WrongState,
                      "this call runs ICE, whose candidates name the old socket: tovrek_call_restart_ice moves it, "
                      "not a new address");
    }
    ApiError operator()(const R::NoIce&) const {
      return ApiError(TovrekStatus::WrongState,
                      "this call runs no ICE agent to restart: its policy offered none, or the far end answered "
                      "without it");
    }
    ApiError operator()(const ua::Error& agent) const { return agent_error_to_status(agent); }
    ApiError operator()(const session::MediaError& engine) const { return engine_error_to_status(engine); }
  };
  // The address is copied into the visitor; callers that move no media leave it empty.
  return std::visit(Texts{media_address}, refusal.why);
}

// The frame of the three re-offering exports: `offer(stack::Stack&, call id, now)`
// asks the stack for the next offer.
template <class Offer>
Result<void, ApiError> run_reoffer(TovrekHandle stack, TovrekHandle call, uint64_t now_ms, Offer&& offer) {
  return enter_call(stack, call, StackCall{.now_ms = now_ms},
                    [&](ApiStack& s, ua::CallHandle id, const StackFrameContext& frame) -> Result<void, ApiError> {
                      // The callable returns errors already mapped to ApiError, because only it
                      // knows whether there is a media address to name in them. Nothing is
                      // translated here.
                      return offer(s.inner().stack, id, *frame.now);
                    });
}

Result<void, ApiError> accept_call_session(TovrekHandle stack, TovrekHandle call, const uint8_t* sdp, size_t sdp_len,
                                           uint64_t now_ms) {
  return enter_call(
      stack, call, StackCall{.now_ms = now_ms},
      [&](ApiStack& s, ua::CallHandle id, const StackFrameContext& frame) -> Result<void, ApiError> {
        // The result has three states: an error, success with no description, and success with
        // one. Only the last fills `given`; the other two both reach the stack as an empty
        // optional.
        auto answer = read_answer_sdp(sdp, sdp_len);
        std::optional<core::SharedBytes> given;
        if (answer && *answer) given = std::move(**answer);
        // The stack is asked even when the argument could not be read, because its answer decides
        // which error matters. On a call whose descriptions the stack writes, the host gets
        // WrongState and not a complaint about sdp.
        auto sent = s.inner().stack.accept_session(id, std::move(given), *frame.now);
        if (!sent) {
          // Chooses the error for a change that had nothing to send: a description that could not
          // be read keeps its own read error, and an absent one gets the text saying sdp is
          // required. session_answer_error uses it only if the stack gave no reason of its own.
          return make_unexpected(session_answer_error(
              sent.error(), !answer ? std::move(answer.error())
                                    : ApiError(TovrekStatus::InvalidArgument,
                                               "sdp is required: the far end's change carried an offer, and an offer "
                                               "is answered with a session description (RFC 3264 §5)")));
        }
        return {};
      });
}

Result<void, ApiError> reject_call_session(TovrekHandle stack, TovrekHandle call, uint32_t status, uint64_t now_ms) {
  return enter_call(
      stack, call, StackCall{.now_ms = now_ms},
      [&](ApiStack& s, ua::CallHandle id, const StackFrameContext& frame) -> Result<void, ApiError> {
        // A 2xx would accept the change with no answer, a 1xx answer nothing.
        auto code = refusal_status(status);
        // As with an answer, a bad code is passed on as an empty optional and not returned at
        // once, so that the stack's reason for refusing can take precedence over the code's.
        std::optional<core::StatusCode> given;
        if (code) given = *code;
        auto sent = s.inner().stack.reject_session(id, given, *frame.now);
        // With a valid code there is no argument error to hand over, so the fallback is a default
        // ApiError; otherwise it is the one refusal_status made.
        if (!sent) return make_unexpected(session_answer_error(sent.error(), code ? ApiError{} : code.error()));
        return {};
      });
}

Result<void, ApiError> change_call_codecs(TovrekHandle stack, TovrekHandle call, const char* codecs, size_t codecs_len,
                                          uint64_t now_ms) {
  auto text = read_required_text(codecs, codecs_len, "codecs");
  if (!text) return make_unexpected(std::move(text.error()));
  // Parsed only to check it: the names are thrown away and the stack is given the text itself. A
  // list that does not parse is refused before the call is entered, with an error made for the
  // codecs argument.
  if (auto names = parse_codec_list(*text, "codecs"); !names) return make_unexpected(std::move(names.error()));
  return run_reoffer(stack, call, now_ms, [&](stack::Stack& running, ua::CallHandle id, Instant now) -> Result<void, ApiError> {
    auto sent = running.change_codecs(id, *text, now);
    // No address is passed, since a change of codecs names no new socket.
    if (!sent) return make_unexpected(reoffer_error(sent.error()));
    return {};
  });
}

Result<void, ApiError> readdress_call_media(TovrekHandle stack, TovrekHandle call, const char* media_address,
                                            size_t media_address_len, const char* public_address,
                                            size_t public_address_len, uint64_t now_ms) {
  auto media = read_address_argument(media_address, media_address_len, "media_address");
  if (!media) return make_unexpected(std::move(media.error()));
  std::optional<SocketAddress> mapped;
  // A length of zero means no public address, whatever the pointer is. Any other length must hold
  // an address that can be read, or the whole request is refused before the call is entered.
  if (public_address_len != 0) {
    auto given = read_address_argument(public_address, public_address_len, "public_address");
    if (!given) return make_unexpected(std::move(given.error()));
    mapped = *given;
  }
  return run_reoffer(stack, call, now_ms, [&](stack::Stack& running, ua::CallHandle id, Instant now) -> Result<void, ApiError> {
    // An empty `mapped` tells the stack that the host gave no public address; the media address is
    // not copied into its place.
    auto sent = running.media_readdress(id, *media, mapped, now);
    // Hands over the new address so that a refusal for its port can name the port.
    if (!sent) return make_unexpected(reoffer_error(sent.error(), *media));
    return {};
  });
}

Result<void, ApiError> restart_call_ice(TovrekHandle stack, TovrekHandle call, uint64_t now_ms) {
  return run_reoffer(stack, call, now_ms, [&](stack::Stack& running, ua::CallHandle id, Instant now) -> Result<void, ApiError> {
    // Takes no address, unlike media_readdress. The two serve different calls: a call that runs
    // ICE is refused a new address and pointed here, and one without an ICE agent is refused here.
    auto sent = running.restart_ice(id, now);
    if (!sent) return make_unexpected(reoffer_error(sent.error()));
    return {};
  });
}

}  // namespace
}  // namespace tovrek::ffi

// The host may leave sdp out; whether that is an error depends on the change the far end made,
// which the stack judges.
extern "C" TOVREK_API TovrekStatus tovrek_call_accept_session(TovrekHandle stack, TovrekHandle call, const uint8_t* sdp,
                                                              size_t sdp_len, uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::accept_call_session(stack, call, sdp, sdp_len, now_ms); });
}

// The code arrives as 32 bits and is checked inside the call's frame, where the stack's refusal
// outranks a bad code.
extern "C" TOVREK_API TovrekStatus tovrek_call_reject_session(TovrekHandle stack, TovrekHandle call, uint32_t status,
                                                              uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::reject_call_session(stack, call, status, now_ms); });
}

extern "C" TOVREK_API TovrekStatus tovrek_call_change_codecs(TovrekHandle stack, TovrekHandle call, const char* codecs,
                                                             size_t codecs_len, uint64_t now_ms) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::change_call_codecs(stack, call, codecs, codecs_len, now_ms); });
}

// Pass a public_address_len of zero when there is no public address to give.
extern "C" TOVREK_API TovrekStatus tovrek_call_media_readdress(TovrekHandle stack, TovrekHandle call,
                                                               const char* media_address, size_t media_address_len,
                                                               const char* public_address, size_t public_address_len,
                                                               uint64_t now_ms) {
  return tovrek::ffi::run_export([&] {
    return tovrek::ffi::readdress_call_media(stack, call, media_address, media_address_len, public_address,
                                             public_address_len, now_ms);
  });
}

// The way to move media on a call that runs ICE; tovrek_call_media_readdress refuses such a call.
extern "C" TOVREK_API TovrekStatus tovrek_call_restart_ice(TovrekHandle stack, TovrekHandle call, uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::restart_call_ice(stack, call, now_ms); });
}
