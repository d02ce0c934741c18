#pragma once
// What a TovrekCallConfig is read into: the arguments checked before the
// stack (media and text addresses, per-call media settings, codecs, focus)
// and, under the stack mutex, the placement request the user agent sends.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/media/media_modes.hpp"
#include "tovrek-ffi/runtime/status.hpp"
#include "tovrek-ua/call/request.hpp"
#include "tovrek/session/codec.hpp"
#include "tovrek/session/media_profile.hpp"
#include "tovrek/stack/calls_on_media.hpp"

namespace tovrek::ffi {

struct StackInner;

// What the call says about its media, over the levels above it.
struct CallSettings {
  std::optional<session::SrtpPolicy> srtp;
  std::optional<session::IcePolicy> ice;
  bool feedback = false;
};

// A text address on a call whose description the application writes.
ApiError text_address_without_media();
// A call placed with neither sdp nor a media address.
ApiError call_without_offer();

// The size-first copy of the caller's struct.
Result<TovrekCallConfig, ApiError> read_versioned_call_config(const TovrekCallConfig* config);
// Absent, or the address this end receives the call's media on.
Result<std::optional<SocketAddress>, ApiError> read_media_address(const TovrekCallConfig& config);
Result<CallSettings, ApiError> read_call_settings(const TovrekCallConfig& config);
// Absent, or the codec order the call offers, each name known to the build.
Result<std::optional<std::vector<session::Codec>>, ApiError> read_call_codecs(const char* codecs, size_t codecs_len);
// Absent only when pointer and length are both zero.
Result<std::optional<SocketAddress>, ApiError> read_text_address(const char* text_address, size_t text_address_len,
                                                                 bool media_address_given);
Result<bool, ApiError> read_focus(uint32_t focus);
// None, or the offer's bytes; no text checks (a description is bytes).
Result<ua::SharedText, ApiError> read_call_sdp(const uint8_t* sdp, size_t sdp_len);

// Where the INVITE goes when the call names a destination.
struct CallDestination {
  std::optional<SocketAddress> address;
  uint32_t transport = TOVREK_TRANSPORT_MAIN;
  bool keep_all_forks = false;
};
Result<CallDestination, ApiError> read_destination(const StackInner& inner, const TovrekCallConfig& config);
// The header list: the stack's User-Agent first when it has one, then the
// config's fields in order.
Result<ua::HeaderList, ApiError> read_call_headers(const StackInner& inner, const TovrekCallConfig& config);

// The placement request, under the stack mutex. Without a media address the
// application's sdp is the offer and is required.
Result<ua::CallRequest, ApiError> read_place_config(const StackInner& inner, const TovrekCallConfig& config,
                                                    bool media_address_given);

// Everything a placing export reads before the stack, in its order.
struct PlaceArguments {
  TovrekCallConfig config{};
  std::optional<SocketAddress> media_address;
  CallSettings settings;
  std::optional<std::vector<session::Codec>> codecs;
  std::optional<SocketAddress> text_address;
  bool focus = false;
};
Result<PlaceArguments, ApiError> read_place_arguments(const TovrekCallConfig* config);
// What the stack is asked for a call on `args.media_address`, which is set.
stack::MediaCallRequest media_call_request(const PlaceArguments& args);

}  // namespace tovrek::ffi
