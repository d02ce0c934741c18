#pragma once
// The form in which destination URIs are stored and compared: the scheme in
// lower case and, for sip and sips, only the user and the host, each with
// escapes made canonical and letters in lower case (port, password,
// parameters and headers dropped). Never fails.
#include <string>
#include <string_view>

namespace tovrek::identity {

std::string normalize_uri(std::string_view text);

}  // namespace tovrek::identity
