// The debug form of a message: its kind and sizes, never its content.
#include <fmt/format.h>

#include "tovrek-core/message/method.hpp"
#include "tovrek-core/message/raw_message.hpp"

namespace tovrek::core {
namespace {

template <class M>
std::string debug_of(const M& m) {
  std::string kind;
  if (auto* r = m.kind().request()) {
    auto method = Method::parse(m.text(r->method));
    kind = "Request(" + (method ? debug_string(*method) : debug_string(Method::extension({}))) + ")";
  } else {
    kind = "Response(" + debug_string(m.kind().response()->status) + ")";
  }
  return fmt::format("RawMessage {{ kind: {}, headers: {}, body: {} }}", kind, m.headers().size(), m.body().size());
}

}  // namespace

std::string debug_string(const RawMessage& message) { return debug_of(message); }
std::string debug_string(const RawMessageView& message) { return debug_of(message); }

}  // namespace tovrek::core
