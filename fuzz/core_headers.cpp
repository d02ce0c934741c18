// The header readers over arbitrary bytes: once as one field value handed to
// every typed parser, once as a whole message read by every message reader,
// the request check and the compact rewrite.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "tovrek-core/header/auth.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/templates.hpp"
#include "tovrek-core/message/writer.hpp"

using namespace tovrek;
using namespace tovrek::core;

namespace {

void typed(std::string_view v) {
  if (auto via = Via::parse(v)) {
    (void)via->rport();
    (void)via->branch();
    (void)via->maddr();
  }
  if (auto n = NameAddr::parse(v)) {
    (void)n->display_name();
    (void)n->qvalue();
    (void)n->expires();
    (void)n->tag();
    (void)check_tag(*n);
  }
  (void)parse_route_entry(v);
  RouteUris routes(v);
  for (int i = 0; i < 64; ++i)
    if (!routes.next()) break;
  (void)CSeq::parse(v);
  (void)RAck::parse(v);
  if (auto m = MediaType::parse(v)) (void)m->is("application", "sdp");
  if (auto e = parse_event(v)) (void)e->matches(*e);
  if (auto s = SubscriptionStateHeader::parse(v)) {
    (void)s->expires();
    (void)s->retry_after();
    (void)s->reason();
  }
  (void)parse_delta_seconds(v);
  (void)unfold(v);
  (void)unquote(v);
  (void)percent_decode(v);
  (void)strip_brackets(v);
  Params p(v);
  for (int i = 0; i < 256; ++i)
    if (!p.next()) break;
  std::string out;
  (void)write_field_text(out, v);
}

void message(ByteSpan bytes) {
  std::vector<HeaderSpan> index;
  auto view = RawMessage::parse_default(bytes, index, false);
  if (!view) return;
  RawMessage m = RawMessage::to_shared(*view);
  (void)m.check_request();
  (void)m.call_id();
  (void)m.cseq();
  (void)m.from_header();
  (void)m.to_header();
  (void)m.content_type();
  (void)m.event();
  (void)m.subscription_state();
  (void)m.date();
  (void)m.rseq();
  (void)m.rack();
  (void)m.expires();
  (void)m.max_forwards();
  (void)m.content_length();
  (void)m.method();
  (void)m.kind_of();
  (void)m.request_uri();
  (void)m.top_via();
  (void)m.list_contains(KnownName::Supported, "100rel");
  if (auto c = m.contacts())
    for (int i = 0; i < 256; ++i)
      if (!c->next()) break;
  (void)Via::parse_top(m, SocketAddress(IpAddress::v4({192, 0, 2, 1}), 5060), Transport::Udp, false);
  std::vector<HeaderName> drop = {KnownName::Allow};
  (void)m.compact(drop);
  if (m.kind().is_request()) {
    auto r = build_response(m, ResponseTemplate(StatusCode(180)), "tag1");
    if (r && !r->status()) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view v(reinterpret_cast<const char*>(data), size);
  typed(v);
  message(ByteSpan(data, size));
  return 0;
}
