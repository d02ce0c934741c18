// Responses that no transaction keeps: the 400 to a request that fails the
// syntax check and the 503s of admission. Built once from the request, with
// a fresh To tag that is not remembered, and queued once.
#include <string>
#include <utility>

#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/message/writer.hpp"

namespace tovrek::core {

void Endpoint::send_stateless(const RawMessage& request, StatusCode status, std::optional<std::string> reason,
                              std::optional<std::string_view> retry_after, const Hop& hop) {
  OutgoingResponse response = build_response_headers(request, status);
  if (reason) response.reason = std::move(reason);
  std::string tag = random_token();
  add_to_tag(response, tag);
  if (retry_after) response.entries.push_back(HeaderEntry::borrowed(KnownName::RetryAfter, *retry_after));
  auto written = write_response(std::move(response));
  if (!written) return;
  push_transmit(OutboundMessage::from_hop(hop, written->shared_bytes()));
}

}  // namespace tovrek::core
