// The message writer: one buffer, the owned fields in their fixed order, the
// rest in list order, Content-Length always, then a strict re-read.
#include "tovrek-core/message/writer.hpp"

#include <array>

#include <fmt/format.h>

#include "tovrek-core/header/name_addr.hpp"
#include "tovrek-core/message/templates.hpp"
#include "tovrek-core/message/token.hpp"

namespace tovrek::core {
namespace {

constexpr std::array<KnownName, 9> kOrder{KnownName::Via,  KnownName::Route,  KnownName::RecordRoute,
                                          KnownName::MaxForwards, KnownName::From, KnownName::To,
                                          KnownName::CallId, KnownName::CSeq, KnownName::Contact};

bool in_order(const HeaderName& n) {
  for (KnownName k : kOrder)
    if (n == k) return true;
  return false;
}

bool has(const std::vector<HeaderEntry>& entries, KnownName name) {
  for (const auto& e : entries)
    if (e.name == name) return true;
  return false;
}

Result<void, BuildError> write_value(std::string& out, const EntryValue& value) {
  if (auto* t = std::get_if<CowText>(&value)) return write_field_text(out, t->view());
  if (auto* n = std::get_if<uint32_t>(&value)) {
    fmt::format_to(std::back_inserter(out), "{}", *n);
    return {};
  }
  if (auto* c = std::get_if<CSeqValue>(&value)) {
    fmt::format_to(std::back_inserter(out), "{} ", c->number);
    out += c->method.as_str();
    return {};
  }
  if (auto* t = std::get_if<TaggedText>(&value)) {
    if (t->tag.empty() || has_non_token_byte(t->tag)) return make_unexpected(BuildError::illegal_value("a tag is a token"));
    if (auto r = write_field_text(out, t->text.view()); !r) return r;
    out += ";tag=";
    out += t->tag;
    return {};
  }
  out += std::get<Method>(value).as_str();
  return {};
}

Result<void, BuildError> write_field(std::string& out, const HeaderEntry& e) {
  out += e.name.text();
  out += ": ";
  if (auto r = write_value(out, e.value); !r) return r;
  out += "\r\n";
  return {};
}

Result<RawMessage, BuildError> fields_and_body(std::string out, const std::vector<HeaderEntry>& entries,
                                               const std::optional<std::string>& content_type, const Bytes& body) {
  for (KnownName k : kOrder)
    for (const auto& e : entries)
      if (e.name == k) TOVREK_TRY(write_field(out, e));
  for (const auto& e : entries)
    if (!in_order(e.name)) TOVREK_TRY(write_field(out, e));
  if (content_type) {
    out += "Content-Type: ";
    TOVREK_TRY(write_field_text(out, *content_type));
    out += "\r\n";
  }
  if (body.size() > UINT32_MAX) return make_unexpected(BuildError::illegal_value("body does not fit in 32 bits"));
  fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n\r\n", body.size());
  Bytes bytes(out.begin(), out.end());
  bytes.insert(bytes.end(), body.begin(), body.end());
  return RawMessage::from_bytes(std::move(bytes));
}

std::string start_buffer() {
  std::string out;
  out.reserve(512);
  return out;
}

}  // namespace

Result<void, BuildError> write_field_text(std::string& out, std::string_view t) {
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c != '\r' && c != '\n') {
      out.push_back(c);
      continue;
    }
    size_t j = i;
    if (c == '\r') {
      if (j + 1 >= t.size() || t[j + 1] != '\n')
        return make_unexpected(BuildError::illegal_value("a header value cannot hold CR or LF"));
      ++j;
    }
    ++j;  // past the LF
    if (j >= t.size() || (t[j] != ' ' && t[j] != '\t'))
      return make_unexpected(BuildError::illegal_value("a header value cannot hold CR or LF"));
    while (j < t.size() && (t[j] == ' ' || t[j] == '\t')) ++j;
    out.push_back(' ');
    i = j - 1;
  }
  return {};
}

Result<RawMessage, BuildError> write_request(OutgoingRequest r) {
  for (KnownName k : {KnownName::Via, KnownName::MaxForwards, KnownName::From, KnownName::To, KnownName::CallId,
                      KnownName::CSeq})
    if (!has(r.entries, k)) return make_unexpected(BuildError::missing_field(std::string(canonical_text(k))));
  if (r.request_uri.empty()) return make_unexpected(BuildError::missing_field("Request-URI"));
  if (r.request_uri.find_first_of("\r\n") != std::string::npos)
    return make_unexpected(BuildError::illegal_value("a header value cannot hold CR or LF"));
  if (r.request_uri.find_first_of(" \t") != std::string::npos)
    return make_unexpected(BuildError::illegal_value("the Request-URI holds whitespace"));
  std::string out = start_buffer();
  out += r.method.as_str();
  out += ' ';
  out += r.request_uri;
  out += " SIP/2.0\r\n";
  return fields_and_body(std::move(out), r.entries, r.content_type, r.body);
}

OutgoingResponse build_response_headers(const RawMessage& request, StatusCode status) {
  OutgoingResponse resp;
  resp.status = status;
  FieldValues vias = request.field_values(KnownName::Via);
  while (auto v = vias.next()) resp.entries.push_back(HeaderEntry::borrowed(KnownName::Via, *v));
  for (KnownName k : {KnownName::From, KnownName::To, KnownName::CallId, KnownName::CSeq})
    if (auto v = request.header(k)) resp.entries.push_back(HeaderEntry::borrowed(k, *v));
  return resp;
}

void add_to_tag(OutgoingResponse& response, std::string_view tag) {
  for (const auto& e : response.entries) {
    if (!(e.name == KnownName::To)) continue;
    auto* t = std::get_if<CowText>(&e.value);
    if (!t) continue;
    auto n = NameAddr::parse(t->view());
    if (n && n->tag()) return;
  }
  for (auto& e : response.entries) {
    if (!(e.name == KnownName::To)) continue;
    if (auto* t = std::get_if<CowText>(&e.value)) e.value = TaggedText{*t, std::string(tag)};
  }
}

void copy_record_route(OutgoingResponse& response, const RawMessage& request) {
  FieldValues rr = request.field_values(KnownName::RecordRoute);
  while (auto v = rr.next()) response.entries.push_back(HeaderEntry::borrowed(KnownName::RecordRoute, *v));
}

Result<RawMessage, BuildError> build_response(const RawMessage& request, const ResponseTemplate& tmpl,
                                              std::string_view local_tag) {
  OutgoingResponse resp = build_response_headers(request, tmpl.status);
  if (tmpl.status.code() != 100) add_to_tag(resp, local_tag);
  if (tmpl.reason_text) resp.reason = *tmpl.reason_text;
  if (tmpl.contact_value) resp.entries.push_back(HeaderEntry::borrowed(KnownName::Contact, *tmpl.contact_value));
  if (tmpl.status.code() < 300) copy_record_route(resp, request);
  TOVREK_TRY(apply_header_fields(tmpl.fields, resp.entries, false, {}));
  resp.content_type = tmpl.content_type;
  if (tmpl.body_bytes) resp.body = *tmpl.body_bytes;
  return write_response(std::move(resp));
}

Result<RawMessage, BuildError> write_response(OutgoingResponse r) {
  for (KnownName k : {KnownName::Via, KnownName::From, KnownName::To, KnownName::CallId, KnownName::CSeq})
    if (!has(r.entries, k)) return make_unexpected(BuildError::missing_field(std::string(canonical_text(k))));
  return write_status_and_headers(std::move(r));
}

Result<RawMessage, BuildError> write_status_and_headers(OutgoingResponse r) {
  if (!has(r.entries, KnownName::Via)) return make_unexpected(BuildError::missing_field("Via"));
  std::string out = start_buffer();
  fmt::format_to(std::back_inserter(out), "SIP/2.0 {} ", r.status.code());
  if (r.reason) {
    if (r.reason->find_first_of("\r\n") != std::string::npos)
      return make_unexpected(BuildError::illegal_value("a header value cannot hold CR or LF"));
    out += *r.reason;
  } else if (auto phrase = r.status.reason_phrase()) {
    out += *phrase;
  }
  out += "\r\n";
  return fields_and_body(std::move(out), r.entries, r.content_type, r.body);
}

std::string request_to_tag(const RawMessage& request) {
  auto to = request.to_header();
  if (!to) return {};
  auto tag = to->tag();
  return tag ? std::string(tag->view()) : std::string();
}

}  // namespace tovrek::core
