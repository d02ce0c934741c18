#pragma once
// What a call is placed with: built by the call-place export, the transfer
// paths and the recording path, and kept by the call for later sends of its
// INVITE. Copies share the texts and own their header list.
#include <cstdint>
#include <optional>
#include <string>

#include "tovrek-base/net.hpp"
#include "tovrek-core/message/templates.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/agent/account.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/call/recording/metadata.hpp"

namespace tovrek::ua {

// Where a call's requests go: the transport, and no destination for the
// account's server.
struct CallRoute {
  core::TransportId transport = 0;
  std::optional<SocketAddress> destination;
};

// What a call's non-INVITE request is, as the call's index of its other
// requests tags it.
enum class CallRequestKind : uint8_t { Bye, Cancel, Prack, Notify, Refer, Info };

// The Identity value of a signed call, and the Date that goes with it.
struct IdentityHeader {
  std::string identity;
  std::optional<std::string> date;
};

// An offer as a call is placed with it: the text the INVITE carries and,
// when the media side built it, the description the text was written from,
// which the call keeps instead of reading the text back.
struct PlacedOffer {
  SharedText text;
  std::optional<core::sdp::SessionDescription> description;

  // The built description with its text, written once.
  static PlacedOffer written(core::sdp::SessionDescription description);
};

struct CallRequest {
  HeaderList headers;  // put on the INVITE in this order
  core::Uri target;
  SharedText sdp;                 // the offer; none: no body
  // What `sdp` was written from, when built; the call's record takes it.
  std::optional<core::sdp::SessionDescription> description;
  SharedText recording_metadata;  // a call to a recording server
  core::TransportId transport = 0;  // read only with a destination
  std::optional<SocketAddress> destination;  // none: the account's located server
  bool keep_all_forks = false;
  bool focus = false;
  bool follow_redirects = false;

  explicit CallRequest(core::Uri target) : target(std::move(target)) {}

  // The request with its offer replaced.
  static CallRequest with_sdp(CallRequest request, SharedText sdp);
  static CallRequest with_offer(CallRequest request, PlacedOffer offer);
  // The request with the written document as its recording metadata, which
  // makes it a call to a recording server; Recording when it cannot be written.
  static Result<CallRequest, Error> with_recording_metadata(CallRequest request, const RecordingMetadata& metadata);
};

}  // namespace tovrek::ua
