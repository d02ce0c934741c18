#include "tovrek-crypto/detail/openssl.hpp"

#include <stdexcept>
#include <string>

#include <openssl/err.h>

namespace tovrek::crypto::detail {

void backend_panic(const char* what) {
  unsigned long code = ERR_peek_last_error();
  char reason[256] = "no library error";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  throw std::runtime_error(std::string("libcrypto failed in ") + what + ": " + reason);
}

void clear_errors() { ERR_clear_error(); }

}  // namespace tovrek::crypto::detail
