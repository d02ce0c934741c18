#include "tovrek-nat/ice/credentials.hpp"

#include <algorithm>

namespace tovrek::nat {

bool is_ice_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

IceCredentials IceCredentials::make(std::string_view ufrag, ByteSpan pwd) {
  return IceCredentials{std::string(ufrag), SecretBytes(pwd)};
}

std::optional<IceCredentials> IceCredentials::parse(std::string_view ufrag, std::string_view pwd, size_t max_ufrag) {
  if (ufrag.size() < 4 || ufrag.size() > max_ufrag) return std::nullopt;
  if (pwd.size() < 22 || pwd.size() > 256) return std::nullopt;
  if (!std::all_of(ufrag.begin(), ufrag.end(), is_ice_char)) return std::nullopt;
  if (!std::all_of(pwd.begin(), pwd.end(), is_ice_char)) return std::nullopt;
  return make(ufrag, as_bytes(pwd));
}

}  // namespace tovrek::nat
