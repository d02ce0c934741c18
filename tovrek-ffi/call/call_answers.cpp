// Ringing and answering an incoming call: with the application's own
// description, or with media the stack runs on a socket the host names.
#include <memory>
#include <optional>

#include "tovrek-ffi/call/call_arguments.hpp"
#include "tovrek-ffi/call/call_config.hpp"
#include "tovrek-ffi/call/call_frame.hpp"
#include "tovrek-ffi/call/media_socket.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ua/call/call_commands.hpp"

using tovrek::make_unexpected;
using tovrek::Result;
using tovrek::ffi::ApiError;

namespace tovrek::ffi {
namespace {

// The config of a call that already exists: only its media settings are
// read, and a field only a new call takes is refused by name.
Result<PlaceArguments, ApiError> read_call_config(const TovrekCallConfig* config) {
  // Works on a copy of the struct, so the checks below read one consistent set of fields.
  auto copy = read_versioned_call_config(config);
  if (!copy) return make_unexpected(std::move(copy.error()));
  const TovrekCallConfig& c = *copy;
  // Each field is paired with whether the host set it. Text fields count as set by their length,
  // so a non-null pointer with length 0 passes. The table's order decides which name is reported:
  // with both target and sdp set, the error names target.
  const std::pair<const char*, bool> new_call_fields[] = {
      {"target", c.target_len != 0},           {"sdp", c.sdp_len != 0},
      {"destination", c.destination_len != 0}, {"transport", c.transport != 0},
      {"keep_all_forks", c.keep_all_forks != 0}, {"headers", c.headers_len != 0},
  };
  for (const auto& [name, set] : new_call_fields) {
    if (set) {
      return make_unexpected(api_error(TovrekStatus::InvalidArgument,
                                       "{} is not read here: the call already exists, and only media_address, srtp, "
                                       "codecs, ice, text_address, feedback and focus apply to one",
                                       name));
    }
  }
  // Parsed here only to insist that an address is present. The clash of media_address with sdp,
  // which this reader also refuses, cannot arise because a set sdp was turned away above.
  auto media = read_media_address(c);
  if (!media) return make_unexpected(std::move(media.error()));
  // The outer result has succeeded, so this tests the optional inside it. The address is required
  // because answer_with_media and media_call_request dereference it without a check.
  if (!*media) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument, "{} is required and was not given", "media_address"));
  }
  // Goes back to the host's pointer and reads the remaining settings with the same rules as a
  // placed call, so srtp, ice, codecs, text_address, feedback and focus are refused with the same
  // messages in both cases.
  return read_place_arguments(config);
}

// Lets one code path serve both exports. Ring becomes the true flag of the stack's
// answer_on_media, and in answer_with_sdp it also allows the description to be missing.
enum class MediaAnswer : uint8_t { Answer, Ring };

// The media side answers or rings with media on `args.media_address`. The
// socket is checked even when the far end's offer is in hand, so a mapped or
// relayed socket never answers with its private address.
Result<void, ApiError> answer_with_media(StackInner& inner, ua::CallHandle call, const PlaceArguments& args,
                                         MediaAnswer kind, Instant now) {
  // Needs args.media_address to be set, which both readers that feed this path ensure.
  auto answered = inner.stack.answer_on_media(call, media_call_request(args), kind == MediaAnswer::Ring, now);
  // The error is mapped together with the address the host named, since the failure may concern
  // that socket.
  if (!answered) return make_unexpected(media_call_error(answered.error(), *args.media_address));
  return {};
}

// ring and answer with the application's description, read after the
// call handle; a ring may go without one, an answer may not.
Result<void, ApiError> answer_with_sdp(TovrekHandle stack, TovrekHandle call, const uint8_t* sdp, size_t sdp_len,
                                       uint64_t now_ms, MediaAnswer kind) {
  // The host's now_ms goes in through StackCall, and the commands below use the instant that comes
  // back in frame.now and not the raw milliseconds.
  return enter_call(stack, call, StackCall{.now_ms = now_ms},
                    [&](ApiStack& s, ua::CallHandle id, const StackFrameContext& frame) -> Result<void, ApiError> {
                      // Read inside the frame, so when both the call handle and the description
                      // are bad, the handle is what gets reported.
                      auto description = read_answer_sdp(sdp, sdp_len);
                      if (!description) return make_unexpected(std::move(description.error()));
                      stack::Stack& running = s.inner().stack;
                      if (kind == MediaAnswer::Ring) {
                        // The optional is passed on as it is: an sdp_len of 0 gives an empty one,
                        // and the call rings without a description.
                        auto sent = running.call_commands().ring(id, std::move(*description), *frame.now);
                        if (!sent) return make_unexpected(agent_error_to_status(sent.error()));
                        return {};
                      }
                      // The result itself has succeeded by now; this looks at the optional within.
                      // An answer with an sdp_len of 0 ends here with InvalidArgument and no
                      // command is issued.
                      if (!*description) {
                        return make_unexpected(
                            ApiError(TovrekStatus::InvalidArgument, "answering a call needs a session description"));
                      }
                      // The first dereference opens the result and the second the optional, which
                      // the check above has shown to be filled.
                      auto sent = running.call_commands().answer(id, std::move(**description), *frame.now);
                      if (!sent) return make_unexpected(agent_error_to_status(sent.error()));
                      return {};
                    });
}

// The media answers, their arguments read before the stack is held.
Result<void, ApiError> answer_on_media(TovrekHandle stack, TovrekHandle call, uint64_t now_ms, MediaAnswer kind,
                                       Result<PlaceArguments, ApiError> args) {
  // The caller built args in its argument list, so they were read before this function started. A
  // bad config is therefore reported ahead of a bad handle, the reverse of answer_with_sdp.
  if (!args) return make_unexpected(std::move(args.error()));
  return enter_call(stack, call, StackCall{.now_ms = now_ms},
                    [&](ApiStack& s, ua::CallHandle id, const StackFrameContext& frame) -> Result<void, ApiError> {
                      // Only the call to the media side runs inside the frame; reading and parsing
                      // the arguments is already done.
                      return answer_with_media(s.inner(), id, *args, kind, *frame.now);
                    });
}

// Stands in for read_call_config when the host gives an address and nothing else. On success
// media_address is set, as the media path requires.
Result<PlaceArguments, ApiError> read_media_address_only(const char* media_address, size_t media_address_len) {
  auto media = read_address_argument(media_address, media_address_len, "media_address");
  if (!media) return make_unexpected(std::move(media.error()));
  // The fields not assigned below keep the defaults of PlaceArguments, so such an answer carries
  // no choice of codecs, srtp or ice from the host.
  PlaceArguments args;
  args.media_address = *media;
  return args;
}

// The description may be left out here by passing a length of 0.
Result<void, ApiError> ring_call(TovrekHandle stack, TovrekHandle call, const uint8_t* sdp, size_t sdp_len,
                                 uint64_t now_ms) {
  return answer_with_sdp(stack, call, sdp, sdp_len, now_ms, MediaAnswer::Ring);
}

// Differs from ring_call only in the kind, which makes the description mandatory.
Result<void, ApiError> answer_call(TovrekHandle stack, TovrekHandle call, const uint8_t* sdp, size_t sdp_len,
                                   uint64_t now_ms) {
  return answer_with_sdp(stack, call, sdp, sdp_len, now_ms, MediaAnswer::Answer);
}

Result<void, ApiError> answer_call_on_media(TovrekHandle stack, TovrekHandle call, const char* media_address,
                                            size_t media_address_len, uint64_t now_ms) {
  return answer_on_media(stack, call, now_ms, MediaAnswer::Answer,
                         read_media_address_only(media_address, media_address_len));
}

// Takes the whole config but refuses the fields meant for a new call, so a host that reuses the
// struct it placed a call with gets an error naming the leftover field.
Result<void, ApiError> answer_call_with(TovrekHandle stack, TovrekHandle call, const TovrekCallConfig* config,
                                        uint64_t now_ms) {
  return answer_on_media(stack, call, now_ms, MediaAnswer::Answer, read_call_config(config));
}

// Media ringing reads its config by the same rules as answer_call_with, so media_address is
// required even though the call is only ringing.
Result<void, ApiError> ring_call_with(TovrekHandle stack, TovrekHandle call, const TovrekCallConfig* config,
                                      uint64_t now_ms) {
  return answer_on_media(stack, call, now_ms, MediaAnswer::Ring, read_call_config(config));
}

}  // namespace
}  // namespace tovrek::ffi

// These entry points only forward through run_export, which reduces the Result to a TovrekStatus.
// The description is raw bytes with a length, not a terminated string.
extern "C" TOVREK_API TovrekStatus tovrek_call_ring(TovrekHandle stack, TovrekHandle call, const uint8_t* sdp,
                                                    size_t sdp_len, uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::ring_call(stack, call, sdp, sdp_len, now_ms); });
}

extern "C" TOVREK_API TovrekStatus tovrek_call_answer(TovrekHandle stack, TovrekHandle call, const uint8_t* sdp,
                                                      size_t sdp_len, uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::answer_call(stack, call, sdp, sdp_len, now_ms); });
}

// Answers with media on the given address alone; tovrek_call_answer_with is the form that also
// carries media settings.
extern "C" TOVREK_API TovrekStatus tovrek_call_answer_media(TovrekHandle stack, TovrekHandle call,
                                                            const char* media_address, size_t media_address_len,
                                                            uint64_t now_ms) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::answer_call_on_media(stack, call, media_address, media_address_len, now_ms); });
}

extern "C" TOVREK_API TovrekStatus tovrek_call_answer_with(TovrekHandle stack, TovrekHandle call,
                                                           const TovrekCallConfig* config, uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::answer_call_with(stack, call, config, now_ms); });
}

// Takes a config, unlike tovrek_call_answer_media, which takes a bare address.
extern "C" TOVREK_API TovrekStatus tovrek_call_ring_media(TovrekHandle stack, TovrekHandle call,
                                                          const TovrekCallConfig* config, uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::ring_call_with(stack, call, config, now_ms); });
}
