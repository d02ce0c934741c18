// The authentication header grammar over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovrek-core/auth/digest.hpp"
#include "tovrek-core/header/auth.hpp"

using namespace tovrek::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view v(reinterpret_cast<const char*>(data), size);
  if (auto h = AuthHeader::parse(v)) {
    if (h->scheme.empty() || h->params.empty()) abort();
    for (std::string_view name : {"realm", "nonce", "qop", "algorithm", "opaque", "error"}) (void)auth_param(h->params, name);
    (void)debug_string(*h);
  }
  (void)auth_param(v, "realm");
  (void)is_b64token(v);
  return 0;
}
