/*
 * Turns the C call config into checked C++ arguments, for placing a call and for media answers to
 * an existing one. read_place_arguments covers what needs no stack: the media address, settings,
 * codecs, text address and focus. read_place_config then needs the stack's settings and transports
 * to build the request with its target, destination and headers. A session has one description,
 * either the application's sdp or one written for media_address, and the readers refuse both
 * together and, when placing, neither. Each reader stops at its first error, so the order of the
 * checks decides which one the host sees.
 */
#include "tovrek-ffi/call/call_config.hpp"

#include <memory>
#include <string>

#include "tovrek-base/text.hpp"
#include "tovrek-core/uri_error.hpp"
#include "tovrek-ffi/account/account_config.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"
#include "tovrek-ffi/handle/stack_config.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ffi/runtime/versioned.hpp"
#include "tovrek-ffi/signalling/signalling_io.hpp"
#include "tovrek/session/media_settings.hpp"

namespace tovrek::ffi {
namespace {

// Fixes the status to InvalidArgument, so the refusals below state only their text.
template <class... Args>
ApiError call_config_refusal(fmt::format_string<Args...> format, Args&&... args) {
  return api_error(TovrekStatus::InvalidArgument, format, std::forward<Args>(args)...);
}

}  // namespace

ApiError text_address_without_media() {
  return ApiError(TovrekStatus::InvalidArgument,
    "text_address is set without media_address: the text stream goes in a description this stack writes, and a call "
    "described by the application carries whatever text stream its own sdp names");
}

ApiError call_without_offer() {
  return ApiError(TovrekStatus::InvalidArgument,
    "a call placed from here carries an offer, because the answer to one that does not has to be written into the "
    "ACK. Set sdp for a session the application describes, or media_address for one this stack describes");
}

Result<TovrekCallConfig, ApiError> read_versioned_call_config(const TovrekCallConfig* config) {
  return read_versioned(versioned::kCallConfig, config);
}

// Has three outcomes: an error, an empty optional when the host gave no address, and a parsed
// address. Callers have to test the optional as well as the result.
Result<std::optional<SocketAddress>, ApiError> read_media_address(const TovrekCallConfig& c) {
  auto text = read_text_argument(c.media_address, c.media_address_len, "media_address");
  if (!text) return make_unexpected(std::move(text.error()));
  if (!*text) return std::optional<SocketAddress>();
  // Tested only once an address is known to be given; an sdp on its own is valid and returns
  // above.
  if (c.sdp_len != 0) {
    return make_unexpected(call_config_refusal(
        "media_address and sdp are both set, and a call has one description of its session: media_address writes it "
        "from this stack's codec order, sdp is one the application wrote"));
  }
  auto address = SocketAddress::parse(**text);
  if (!address) return make_unexpected(call_config_refusal("media_address is {}, which is not an address and a port", **text));
  return std::optional<SocketAddress>(*address);
}

Result<CallSettings, ApiError> read_call_settings(const TovrekCallConfig& c) {
  // The named constant is the highest accepted value, so one comparison covers the range: 7 passes
  // and 8 is refused. A new mode has to move this bound and extend the message.
  if (c.srtp > TOVREK_SRTP_SDES_ON_AVP) {
    return make_unexpected(call_config_refusal(
        "{} is {}, and srtp is 0 to leave it unspecified, 1 for not offered, 2 for offered, 3 for required, 4 for "
        "DTLS-SRTP, 5 for DTLS-SRTP required, 6 for DTLS-SRTP falling back to SDES or 7 for SDES offered on RTP/AVP",
        "srtp", c.srtp));
  }
  if (c.ice > TOVREK_ICE_LITE) {
    return make_unexpected(call_config_refusal(
        "{} is {}, and ice is 0 to leave it unspecified, 1 for off, 2 for offered, 3 for required or 4 for lite", "ice",
        c.ice));
  }
  if (c.feedback > TOVREK_TOGGLE_OFF) {
    return make_unexpected(
        call_config_refusal("{} is {}, and a setting is 0 for the default, 1 for on or 2 for off", "feedback", c.feedback));
  }
  // Default and off both become false: feedback 0 gives false, 1 gives true and 2 gives false. The
  // conversions of srtp and ice rely on the range checks above.
  return CallSettings{srtp_mode_from_abi(c.srtp), ice_mode_from_abi(c.ice), c.feedback == TOVREK_TOGGLE_ON};
}

Result<std::optional<std::vector<session::Codec>>, ApiError> read_call_codecs(const char* codecs, size_t codecs_len) {
  auto text = read_text_argument(codecs, codecs_len, "codecs");
  if (!text) return make_unexpected(std::move(text.error()));
  // No list is an empty optional and not an empty vector, which keeps an unspecified choice apart
  // from a named one.
  if (!*text) return std::optional<std::vector<session::Codec>>();
  auto names = parse_codec_list(**text, "codecs");
  if (!names) return make_unexpected(std::move(names.error()));
  // Parsing only splits the text into names; this step resolves them to codecs, and its failure is
  // an engine error that needs its own mapping.
  auto named = session::codec_names_with_catalogue(*names);
  if (!named) return make_unexpected(engine_error_to_status(named.error()));
  return std::optional<std::vector<session::Codec>>(std::move(named->codecs));
}

Result<std::optional<SocketAddress>, ApiError> read_text_address(const char* text_address, size_t text_address_len,
                                                                 bool media_address_given) {
  // Only a null pointer with length 0 means not given. A non-null pointer with length 0 carries on
  // to the checks below.
  if (text_address == nullptr && text_address_len == 0) return std::optional<SocketAddress>();
  // Comes before parsing, so a text address without media is refused for that reason even when its
  // text is malformed too.
  if (!media_address_given) return make_unexpected(text_address_without_media());
  auto address = read_address_argument(text_address, text_address_len, "text_address");
  if (!address) return make_unexpected(std::move(address.error()));
  return std::optional<SocketAddress>(*address);
}

Result<bool, ApiError> read_focus(uint32_t focus) {
  // Values above 1 are refused, not taken as true, so a 2 gives an error.
  if (focus > 1) return make_unexpected(call_config_refusal("focus is {}, and it is 0 or 1", focus));
  return focus == 1;
}

Result<ua::SharedText, ApiError> read_call_sdp(const uint8_t* sdp, size_t sdp_len) {
  auto bytes = read_bytes_argument(sdp, sdp_len, "sdp");
  if (!bytes) return make_unexpected(std::move(bytes.error()));
  // A null SharedText stands for no description; read_place_config tests for it.
  if (!*bytes) return ua::SharedText();
  return std::make_shared<const std::string>(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
}

Result<CallDestination, ApiError> read_destination(const StackInner& inner, const TovrekCallConfig& c) {
  CallDestination out;
  // Any non-zero value counts as set here, unlike focus and follow_redirects, which refuse values
  // above 1.
  out.keep_all_forks = c.keep_all_forks != 0;
  auto text = read_text_argument(c.destination, c.destination_len, "destination");
  if (!text) return make_unexpected(std::move(text.error()));
  if (!*text) {
    // A transport given without a destination would have no effect, so it is refused and not
    // silently dropped.
    if (c.transport != TOVREK_TRANSPORT_MAIN) {
      return make_unexpected(call_config_refusal(
          "transport is read together with destination; a call with no destination override already goes out on its "
          "account's own transport"));
    }
    return out;
  }
  auto address = SocketAddress::parse(**text);
  if (!address) return make_unexpected(call_config_refusal("destination is {}, which is not an address and a port", **text));
  // Looked up only to prove that the transport exists. The request keeps the host's number and not
  // the result of the lookup.
  if (auto known = lookup_transport(inner, c.transport); !known) return make_unexpected(std::move(known.error()));
  out.address = *address;
  out.transport = c.transport;
  return out;
}

Result<ua::HeaderList, ApiError> read_call_headers(const StackInner& inner, const TovrekCallConfig& c) {
  const bool has_user_agent = inner.settings.user_agent.has_value();
  // The reader is told whether the stack has a User-Agent of its own, because that one is added
  // below ahead of the host's fields.
  auto extra = read_extra_headers(c.headers, c.headers_len, ua::HeaderForm::Other, has_user_agent);
  if (!extra) return make_unexpected(std::move(extra.error()));
  ua::HeaderList list;
  if (has_user_agent) list.emplace_back("User-Agent", *inner.settings.user_agent);
  // The host's fields follow in the order they were read.
  for (auto& field : *extra) list.push_back(std::move(field));
  return list;
}

Result<ua::CallRequest, ApiError> read_place_config(const StackInner& inner, const TovrekCallConfig& c,
                                                    bool media_address_given) {
  auto target_text = read_required_text(c.target, c.target_len, "target");
  if (!target_text) return make_unexpected(std::move(target_text.error()));
  auto target = core::Uri::parse(*target_text);
  if (!target) {
    return make_unexpected(
        call_config_refusal("target is {}, which is not a URI: {}", *target_text, core::to_string(target.error())));
  }
  ua::CallRequest request(std::move(*target));
  // With a media address, request.sdp stays unset and the sdp field is not read. Without one the
  // application's description is the only source of an offer, so an empty one is refused.
  if (!media_address_given) {
    auto sdp = read_call_sdp(c.sdp, c.sdp_len);
    if (!sdp) return make_unexpected(std::move(sdp.error()));
    if (!*sdp) return make_unexpected(call_without_offer());
    request.sdp = std::move(*sdp);
  }
  auto destination = read_destination(inner, c);
  if (!destination) return make_unexpected(std::move(destination.error()));
  request.destination = destination->address;
  request.transport = destination->transport;
  request.keep_all_forks = destination->keep_all_forks;
  if (c.follow_redirects > 1) {
    return make_unexpected(call_config_refusal("follow_redirects is {}, and it is 0 or 1", c.follow_redirects));
  }
  // Only 0 and 1 get this far.
  request.follow_redirects = c.follow_redirects == 1;
  auto headers = read_call_headers(inner, c);
  if (!headers) return make_unexpected(std::move(headers.error()));
  request.headers = std::move(*headers);
  return request;
}

// Needs no stack, so it can run before one is entered. On any error the partly filled result is
// dropped and only the error returns.
Result<PlaceArguments, ApiError> read_place_arguments(const TovrekCallConfig* config) {
  PlaceArguments out;
  auto copy = read_versioned_call_config(config);
  if (!copy) return make_unexpected(std::move(copy.error()));
  // The copy still holds the host's pointers to its text, so the strings must stay valid for as
  // long as out.config is read.
  out.config = *copy;
  auto media = read_media_address(out.config);
  if (!media) return make_unexpected(std::move(media.error()));
  out.media_address = *media;
  auto settings = read_call_settings(out.config);
  if (!settings) return make_unexpected(std::move(settings.error()));
  out.settings = *settings;
  auto codecs = read_call_codecs(out.config.codecs, out.config.codecs_len);
  if (!codecs) return make_unexpected(std::move(codecs.error()));
  out.codecs = std::move(*codecs);
  // Has to follow media_address, whose presence decides whether a text address is allowed.
  auto text = read_text_address(out.config.text_address, out.config.text_address_len, out.media_address.has_value());
  if (!text) return make_unexpected(std::move(text.error()));
  out.text_address = *text;
  auto focus = read_focus(out.config.focus);
  if (!focus) return make_unexpected(std::move(focus.error()));
  out.focus = *focus;
  return out;
}

// Requires media_address to be set, as it is dereferenced unchecked. The values are matched to the
// request's fields by position, so a reordering there has to be repeated here.
stack::MediaCallRequest media_call_request(const PlaceArguments& args) {
  return stack::MediaCallRequest{*args.media_address, args.settings.srtp, args.settings.ice, args.settings.feedback,
                                 args.codecs,         args.text_address,  args.focus};
}

}  // namespace tovrek::ffi
