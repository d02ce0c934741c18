#pragma once
// A user fragment and password for ICE's short-term credentials. The password
// is a secret: it is wiped when released and has no text form.
#include <optional>
#include <string>
#include <string_view>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/secret.hpp"

namespace tovrek::nat {

struct IceCredentials {
  std::string ufrag;
  SecretBytes pwd;

  // Copies both without checks (for credentials known to be well formed).
  static IceCredentials make(std::string_view ufrag, ByteSpan pwd);
  // Ufrag of 4 to `max_ufrag` bytes, password of 22 to 256, all ice-chars
  // (ALPHA, DIGIT, "+", "/").
  static std::optional<IceCredentials> parse(std::string_view ufrag, std::string_view pwd, size_t max_ufrag);
  // The credentials this end makes: at most 32 characters of ufrag.
  static std::optional<IceCredentials> parse_local(std::string_view ufrag, std::string_view pwd) {
    return parse(ufrag, pwd, 32);
  }
  bool operator==(const IceCredentials&) const = default;
};

bool is_ice_char(char c);

}  // namespace tovrek::nat
