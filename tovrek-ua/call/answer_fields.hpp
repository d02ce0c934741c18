#pragma once
// What a ring or an answer of a received call puts in its response beside
// the status, the check its Contact and description pass first, and
// whether a ring goes reliably.
#include <optional>
#include <string>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/templates.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek-ua/agent/account.hpp"
#include "tovrek-ua/error.hpp"

namespace tovrek::ua {

// Whether the INVITE names 100rel in Require or Supported: a ring then
// goes reliably.
bool lists_100rel(const core::RawMessage& invite);

// The call's own fields; one whose name is no header name is left out.
void put_app_headers(core::ResponseTemplate& t, const HeaderList& fields);

// The far end must reach this end at the Contact and the media addresses
// it is given.
Result<void, Error> check_advertised(const std::string& contact, const std::optional<SocketAddress>& peer,
                                     const std::optional<core::sdp::SessionDescription>& sdp);

// The description the record keeps: the built one, else the text read
// (none when it does not read).
std::optional<core::sdp::SessionDescription> kept_description(const std::optional<core::SharedBytes>& sdp,
                                                              const core::sdp::SessionDescription* built,
                                                              const core::sdp::SdpLimits& limits);

}  // namespace tovrek::ua
