#pragma once
// The two base64 forms caller identity reads: base64url without padding for
// PASSporT parts, standard base64 with padding for PEM bodies. Both accept only
// the canonical encoding, and wipe what they decoded before refusing, since
// they also carry key material.
#include <optional>
#include <string>
#include <string_view>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/secret.hpp"

namespace tovrek::identity {

std::string base64url_encode(ByteSpan bytes);
std::optional<Bytes> base64url_decode(std::string_view text);
std::optional<Bytes> base64_decode(std::string_view text);
// The standard form decoded straight into wiping storage (key bodies).
std::optional<SecretBytes> base64_decode_secret(std::string_view text);

}  // namespace tovrek::identity
