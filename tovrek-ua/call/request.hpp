#pragma once
// What a call is placed with: built by the call-place export, the transfer
// paths and the recording path, and kept by the call for later sends of its
// INVITE. Copies share the texts and own their header list.
#include <optional>
#include <string>

#include "tovrek-base/net.hpp"
#include "tovrek-core/message/templates.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/agent/error.hpp"
#include "tovrek-ua/call/recording/metadata.hpp"
#include "tovrek-ua/registration/records.hpp"

namespace tovrek::ua {

// Where a call's requests go: the transport, and no destination for the
// account's server.
struct CallRoute {
  core::TransportId transport = 0;
  std::optional<SocketAddress> destination;
};

// The Identity value of a signed call, and the Date that goes with it.
struct IdentityHeader {
  std::string identity;
  std::optional<std::string> date;
};

struct CallRequest {
  HeaderList headers;  // put on the INVITE in this order
  core::Uri target;
  SharedText sdp;                 // the offer; none: no body
  SharedText recording_metadata;  // a call to a recording server
  core::TransportId transport = 0;  // read only with a destination
  std::optional<SocketAddress> destination;  // none: the account's located server
  bool keep_all_forks = false;
  bool focus = false;
  bool follow_redirects = false;

  explicit CallRequest(core::Uri target) : target(std::move(target)) {}

  // The request with its offer replaced.
  static CallRequest with_sdp(CallRequest request, SharedText sdp);
  // The request with the written document as its recording metadata, which
  // makes it a call to a recording server; Recording when it cannot be written.
  static Result<CallRequest, Error> with_recording_metadata(CallRequest request, const RecordingMetadata& metadata);
};

}  // namespace tovrek::ua
