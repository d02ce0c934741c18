// The header readers over a message's index.
#include "tovrek-core/message/header_access.hpp"

#include <array>

#include "tovrek-base/text.hpp"
#include "tovrek-core/message/raw_message.hpp"

namespace tovrek::core {

std::optional<FoundField> FieldCursor::next() {
  std::string_view all = as_text(bytes_);
  auto text = [&](TextSpan s) -> std::string_view {
    if (s.start >= s.end || s.start >= all.size()) return {};
    size_t end = s.end < all.size() ? s.end : all.size();
    return all.substr(s.start, end - s.start);
  };
  while (pos_ < headers_.size()) {
    const HeaderSpan& h = headers_[pos_++];
    std::string_view name = text(h.name());
    auto found = HeaderName::lookup(name);
    if (found && *found == name_) return FoundField{name, text(h.value())};
  }
  return std::nullopt;
}

std::optional<std::string_view> HeaderValues::next() {
  for (;;) {
    if (list_) {
      if (auto e = list_->next()) return e;
      list_.reset();
    }
    auto f = cursor_.next();
    if (!f) return std::nullopt;
    list_.emplace(f->value);
  }
}

std::optional<std::string_view> HeaderValues::next_trimmed() {
  while (auto e = next())
    if (!trim_blank(*e).empty()) return e;
  return std::nullopt;
}

std::optional<Result<NameAddr, HeaderError>> NameAddr::parse_next(HeaderValues& values) {
  auto e = values.next();
  if (!e) return std::nullopt;
  return NameAddr::parse(*e);
}

std::string to_string(const FieldError& e) { return std::string(e.field) + ": " + to_string(e.error); }

namespace access {
namespace {

FieldCursor cursor(const RawMessageView& m, const HeaderName& name) { return {m.bytes(), m.headers(), name}; }

Result<NameAddr, HeaderError> address_with_tag(const RawMessageView& m, KnownName name) {
  auto v = single(m, name);
  if (!v) return make_unexpected(v.error());
  auto n = NameAddr::parse(*v);
  if (!n) return n;
  TOVREK_TRY(check_tag(*n));
  return n;
}

Result<Decimal, HeaderError> decimal_of(const RawMessageView& m, KnownName name) {
  auto v = single(m, name);
  if (!v) return make_unexpected(v.error());
  return parse_delta_seconds(*v);
}

std::string_view date_reason(DateError e) {
  // The Date reader's own sentences, made once.
  static const std::array<std::string, 9> texts = {
      to_string(DateError::TooShort),        to_string(DateError::TrailingText), to_string(DateError::NotGmt),
      to_string(DateError::NoComma),         to_string(DateError::UnknownWeekday),
      to_string(DateError::UnknownMonth),    to_string(DateError::NoTime),
      to_string(DateError::MalformedNumber), to_string(DateError::OutOfRange)};
  return texts[static_cast<size_t>(e) < texts.size() ? static_cast<size_t>(e) : 0];
}

}  // namespace

std::optional<std::string_view> header(const RawMessageView& m, const HeaderName& name) {
  auto f = cursor(m, name).next();
  return f ? std::optional(f->value) : std::nullopt;
}

size_t count(const RawMessageView& m, const HeaderName& name) {
  auto c = cursor(m, name);
  size_t n = 0;
  while (c.next()) ++n;
  return n;
}

std::vector<std::string_view> values_of(const RawMessageView& m, std::string_view name) {
  std::vector<std::string_view> out;
  auto n = HeaderName::lookup(name);
  if (!n) return out;
  FieldValues values(cursor(m, *n));
  while (auto v = values.next()) out.push_back(*v);
  return out;
}

bool list_contains(const RawMessageView& m, const HeaderName& name, std::string_view token) {
  HeaderValues values(cursor(m, name));
  while (auto e = values.next_trimmed())
    if (ascii_iequals(*e, token)) return true;
  return false;
}

Result<std::string_view, HeaderError> single(const RawMessageView& m, const HeaderName& name) {
  auto c = cursor(m, name);
  auto first = c.next();
  if (!first) return make_unexpected(HeaderError::missing());
  if (c.next()) return make_unexpected(HeaderError::unexpected_repeat());
  return first->value;
}

Result<std::string_view, HeaderError> call_id(const RawMessageView& m) {
  auto v = single(m, KnownName::CallId);
  if (!v) return v;
  return trim_blank(*v);
}

Result<CSeq, HeaderError> cseq(const RawMessageView& m) {
  auto v = single(m, KnownName::CSeq);
  if (!v) return make_unexpected(v.error());
  return CSeq::parse(*v);
}

Result<NameAddr, HeaderError> from_header(const RawMessageView& m) { return address_with_tag(m, KnownName::From); }
Result<NameAddr, HeaderError> to_header(const RawMessageView& m) { return address_with_tag(m, KnownName::To); }

Result<MediaType, HeaderError> content_type(const RawMessageView& m) {
  auto v = single(m, KnownName::ContentType);
  if (!v) return make_unexpected(v.error());
  return MediaType::parse(*v);
}

Result<EventHeader, HeaderError> event(const RawMessageView& m) {
  auto v = single(m, KnownName::Event);
  if (!v) return make_unexpected(v.error());
  return parse_event(*v);
}

Result<SubscriptionStateHeader, HeaderError> subscription_state(const RawMessageView& m) {
  auto v = single(m, KnownName::SubscriptionState);
  if (!v) return make_unexpected(v.error());
  return SubscriptionStateHeader::parse(*v);
}

Result<DateValue, HeaderError> date(const RawMessageView& m) {
  auto v = single(m, KnownName::Date);
  if (!v) return make_unexpected(v.error());
  auto d = parse_date(*v);
  if (!d) return make_unexpected(HeaderError::malformed(date_reason(d.error())));
  return *d;
}

Result<uint32_t, HeaderError> rseq(const RawMessageView& m) {
  auto v = single(m, KnownName::RSeq);
  if (!v) return make_unexpected(v.error());
  auto n = parse_u32_digits(trim_blank(*v));
  if (!n) return n;
  if (*n == 0) return make_unexpected(HeaderError::out_of_range());
  return n;
}

Result<RAck, HeaderError> rack(const RawMessageView& m) {
  auto v = single(m, KnownName::RAck);
  if (!v) return make_unexpected(v.error());
  return RAck::parse(*v);
}

Result<Decimal, HeaderError> expires(const RawMessageView& m) { return decimal_of(m, KnownName::Expires); }
Result<Decimal, HeaderError> max_forwards(const RawMessageView& m) { return decimal_of(m, KnownName::MaxForwards); }
Result<Decimal, HeaderError> content_length(const RawMessageView& m) {
  return decimal_of(m, KnownName::ContentLength);
}

std::optional<Method> request_method(const RawMessageView& m) {
  if (!m.kind().is_request()) return std::nullopt;
  auto method = Method::parse(m.method_text());
  return method ? *method : Method::extension("");
}

Result<Method, HeaderError> method(const RawMessageView& m) {
  if (auto r = request_method(m)) {
    if (*r == Method::Tag::Ack) return Method(Method::Tag::Invite);
    return *r;
  }
  auto c = cseq(m);
  if (!c) return make_unexpected(c.error());
  return c->method;
}

MessageKindOf kind_of(const RawMessageView& m) {
  if (auto r = request_method(m)) return *r;
  return m.status().value_or(StatusCode{});
}

Result<std::optional<Uri>, UriError> request_uri(const RawMessageView& m) {
  if (!m.kind().is_request()) return std::optional<Uri>{};
  auto u = Uri::parse(m.request_uri_text());
  if (!u) return make_unexpected(u.error());
  return std::optional<Uri>(std::move(*u));
}

Result<Contacts, HeaderError> contacts(const RawMessageView& m) {
  HeaderValues all(cursor(m, KnownName::Contact));
  size_t n = 0;
  bool star = false;
  while (auto e = all.next()) {
    ++n;
    if (trim_blank(*e) == "*") star = true;
  }
  if (star) {
    if (n > 1) return make_unexpected(HeaderError::malformed("Contact: * is the whole field or nothing"));
    return Contacts{true, std::nullopt};
  }
  return Contacts{false, HeaderValues(cursor(m, KnownName::Contact))};
}

std::optional<Via> top_via(const RawMessageView& m) {
  auto v = header(m, KnownName::Via);
  if (!v) return std::nullopt;
  auto first = split_list(*v).next();
  if (!first) return std::nullopt;
  auto via = Via::parse(*first);
  if (!via) return std::nullopt;
  return *via;
}

}  // namespace access
}  // namespace tovrek::core
