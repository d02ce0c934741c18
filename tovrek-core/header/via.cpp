#include "tovrek-core/header/via.hpp"

#include "tovrek-base/text.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/scan.hpp"

namespace tovrek::core {

Result<Via, HeaderError> Via::parse(std::string_view element) {
  ParamsSplit split = split_params(element);
  std::string_view m = split.main;
  size_t s1 = m.find('/');
  if (m.empty() || s1 == std::string_view::npos)
    return make_unexpected(HeaderError::malformed("Via has no sent-protocol"));
  size_t s2 = s1 + 1 < m.size() ? m.find('/', s1 + 1) : std::string_view::npos;
  if (s2 == std::string_view::npos || trim_blank(m.substr(s2 + 1)).empty())
    return make_unexpected(HeaderError::malformed("Via has no transport"));
  Via v;
  v.protocol = trim_blank(m.substr(0, s1));
  v.version = trim_blank(m.substr(s1 + 1, s2 - s1 - 1));
  size_t t = s2 + 1;
  while (t < m.size() && scan::is_value_blank(m[t])) ++t;
  size_t te = t;
  while (te < m.size() && !scan::is_value_blank(m[te])) ++te;
  v.transport = m.substr(t, te - t);
  if (!is_utf8(v.protocol) || !is_utf8(v.version) || !is_utf8(v.transport))
    return make_unexpected(HeaderError::not_utf8());
  std::string_view sent_by = trim_blank(m.substr(te));
  bool complete = !v.protocol.empty() && !v.version.empty() && !v.transport.empty();
  if (sent_by.empty())
    return make_unexpected(HeaderError::malformed(complete ? "Via has no sent-by" : "Via sent-protocol is incomplete"));
  if (!complete) return make_unexpected(HeaderError::malformed("Via sent-protocol is incomplete"));
  if (!is_utf8(sent_by)) return make_unexpected(HeaderError::malformed("Via sent-by"));
  auto hp = parse_hostport(sent_by);
  if (!hp) return make_unexpected(HeaderError::malformed("Via sent-by"));
  v.sent_by = *hp;
  v.params = split.params;
  return v;
}

Result<Rport, HeaderError> Via::rport() const {
  Params p(params);
  std::optional<Param> last;
  while (auto param = p.next())
    if (ascii_iequals(param->name, "rport")) last = param;
  if (!last) return Rport{};
  if (!last->value) return Rport{Rport::Kind::Requested, 0};
  std::string_view v = trim_blank(*last->value);
  if (v.empty()) return make_unexpected(HeaderError::malformed("rport is not a port"));
  uint32_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return make_unexpected(HeaderError::malformed("rport is not a port"));
    if (n <= 65535) n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n > 65535) return make_unexpected(HeaderError::malformed("rport does not fit"));
  return Rport{Rport::Kind::Port, static_cast<uint16_t>(n)};
}

ReplyDestination Via::parse_top(const RawMessageView& request, const SocketAddress& source, Transport transport,
                                bool stream) {
  ReplyDestination to{source, transport};
  auto top = request.top_via();
  if (!top || stream) return to;
  uint16_t port = top->sent_by.port.value_or(5060);
  if (auto maddr = top->maddr()) {
    // The sender asked for the reply at a multicast or other address of its
    // choice; only an IP address is taken, names are not resolved here.
    auto ip = IpAddress::parse(strip_brackets(maddr->view()));
    if (!ip) return to;
    to.address = SocketAddress(*ip, port);
    return to;
  }
  auto rport = top->rport();
  if (rport && rport->kind != Rport::Kind::Absent) return to;
  to.address = SocketAddress(source.ip(), port);
  return to;
}

ReplyDestination Via::parse_top(const RawMessage& request, const SocketAddress& source, Transport transport,
                                bool stream) {
  return parse_top(request.view(), source, transport, stream);
}

}  // namespace tovrek::core
