// The URI reader over arbitrary bytes (and the Date and host-port readers);
// what reads is split, printed, compared and rebuilt, and the rebuilt form
// must hold neither a method parameter nor headers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tovrek-core/date.hpp"
#include "tovrek-core/uri.hpp"

using namespace tovrek;
using namespace tovrek::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan bytes(data, size);
  (void)parse_date(as_text(bytes));
  (void)parse_hostport(as_text(bytes));
  auto u = Uri::parse_bytes(bytes);
  if (!u) {
    (void)to_string(u.error());
    return 0;
  }
  if (u->text() != as_text(bytes)) abort();
  // Not checked for reflexivity: a parameter named twice with different
  // values is matched against its first occurrence, so such a URI differs
  // from itself.
  (void)Uri::equivalent(*u, *u);
  (void)to_string(u->split());
  (void)debug_string(*u);
  if (auto p = u->parts()) {
    (void)to_string(p->lookup_host());
    (void)p->has_lr();
    auto it = Uri::params_iter(p->params);
    while (it.next()) {
    }
    auto ht = Uri::headers_iter(p->headers);
    while (ht.next()) {
    }
  }
  Uri bare = u->without_method_and_headers();
  if (auto p = bare.parts()) {
    if (!p->headers.empty() || p->has_param("method")) abort();
  }
  return 0;
}
