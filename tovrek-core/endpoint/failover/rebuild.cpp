/*
 * Turns a request already sent into a fresh one by gathering header entries from the old message
 * and handing them to the request writer. The fields that need care are added first, one by one; a
 * loop then copies the rest and skips those names, and the caller's extra fields come last. A
 * missing method, From, To or Call-ID ends the attempt with an error before anything is written.
 */
#include "tovrek-core/endpoint/failover/rebuild.hpp"

#include "tovrek-core/header/name_addr.hpp"
#include "tovrek-core/message/writer.hpp"

namespace tovrek::core {
namespace {

// Written by the rebuild itself, or never copied.
bool replaced(const HeaderName& name) {
  // Via through Route are added by hand before the copying loop runs, so a name taken off this
  // list would appear twice in the result.
  for (KnownName k : {KnownName::Via, KnownName::From, KnownName::To, KnownName::CallId, KnownName::CSeq,
                      KnownName::MaxForwards, KnownName::Route, KnownName::Authorization,
                      KnownName::ProxyAuthorization, KnownName::ContentType, KnownName::ContentLength})
    if (name == k) return true;
  return false;
}

}  // namespace

Result<RawMessage, BuildError> rebuild_request(const RawMessageView& request, std::string_view via, uint32_t cseq,
                                               std::span<const ExtraField> extra, ByteSpan body) {
  auto method = request.request_method();
  if (!method) return make_unexpected(BuildError::missing_field("method"));
  OutgoingRequest out;
  out.method = *method;
  out.request_uri = std::string(request.request_uri_text());
  out.entries.push_back(HeaderEntry::borrowed(KnownName::Via, via));
  for (auto [name, text] : {std::pair{KnownName::From, "From"}, std::pair{KnownName::To, "To"},
                            std::pair{KnownName::CallId, "Call-ID"}}) {
    auto value = request.header(name);
    if (!value) return make_unexpected(BuildError::missing_field(text));
    out.entries.push_back(HeaderEntry::borrowed(name, *value));
  }
  // The method in CSeq is the request's own, so it agrees with the start line whatever number the
  // caller passes.
  out.entries.push_back({KnownName::CSeq, CSeqValue{cseq, *method}});
  if (auto hops = request.header(KnownName::MaxForwards))
    out.entries.push_back(HeaderEntry::borrowed(KnownName::MaxForwards, *hops));
  else
    out.max_forwards(70);
  HeaderValues routes = request.header_values(KnownName::Route);
  while (auto r = routes.next_trimmed()) out.entries.push_back(HeaderEntry::borrowed(KnownName::Route, *r));
  for (size_t i = 0; i < request.header_count(); ++i) {
    auto name = HeaderName::lookup(request.header_name(i));
    // A field whose name the lookup does not yield is left out of the new request.
    if (!name || replaced(*name)) continue;
    out.entries.push_back(HeaderEntry::borrowed(*name, request.header_value(i)));
  }
  // These are not compared with the fields already copied, so a name present in both is entered
  // twice.
  for (const ExtraField& f : extra) out.entries.push_back(HeaderEntry::borrowed(f.name, f.value));
  auto type = request.header(KnownName::ContentType);
  // Both must be present: a Content-Type without body bytes is dropped as well, so the new request
  // never announces a type for an empty body.
  if (!body.empty() && type) {
    out.content_type = std::string(*type);
    out.body.assign(body.begin(), body.end());
  }
  return write_request(std::move(out));
}

Result<RawMessage, BuildError> rebuild_request_with_body(const RawMessageView& request, std::string_view via,
                                                         uint32_t cseq, std::span<const ExtraField> extra) {
  return rebuild_request(request, via, cseq, extra, request.body_bytes());
}

std::optional<std::string> uri_text_of(std::string_view name_addr) {
  auto parsed = NameAddr::parse(name_addr);
  if (!parsed) return std::nullopt;
  return std::string(parsed->uri().text());
}

}  // namespace tovrek::core
