/*
 * Turns header text of a registrar's answer into checked, size-limited values and keeps no state
 * between calls. List headers go through each_element, which walks the elements across repeated
 * fields; read_bounded_list puts limits on top of it and gives back either the whole list or none.
 * read_gruu_param runs a single parameter through a chain of checks in which any failure makes it
 * unusable. Absence and refusal stay distinct for GRUUs and bounded lists, so on_success can
 * record a decision only when something was sent and dropped.
 */
#include "tovrek-ua/registration/response_fields.hpp"

#include "tovrek-base/text.hpp"
#include "tovrek-core/header/name_addr.hpp"
#include "tovrek-core/header/text.hpp"

namespace tovrek::ua {
namespace {

// A DEL byte, or a control byte other than HTAB, once line folds are gone.
bool holds_control(std::string_view text) {
  // Unfolding comes first because a fold contains CR and LF, which would otherwise count as
  // control bytes.
  core::CowText unfolded = core::unfold(text);
  for (char ch : unfolded.view()) {
    // Where char is signed, bytes from 0x80 up would be negative and wrongly fall below 0x20
    // without this cast.
    auto c = static_cast<unsigned char>(ch);
    if (c == 0x7F || (c < 0x20 && c != '\t')) return true;
  }
  return false;
}

// Letters, digits and the marks -_.!~*'()%;/?:@&=+$,[]
bool uri_marks_only(std::string_view text) {
  static constexpr std::string_view kMarks = "-_.!~*'()%;/?:@&=+$,[]";
  for (char c : text) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kMarks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// One well-formed quoted-string, blanks around it allowed.
bool is_one_quoted_string(std::string_view raw) {
  std::string_view t = core::trim_blank(raw);
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return false;
  // Visits the bytes between the outer quotes. For the four characters "a\" the backslash sits at
  // 2, and 2 + 2 >= 4 refuses it.
  for (size_t i = 1; i + 1 < t.size(); ++i) {
    if (t[i] == '\\') {
      if (i + 2 >= t.size()) return false;  // the escape would take the closing quote
      ++i;
    } else if (t[i] == '"') {
      return false;
    }
  }
  return true;
}

std::string_view without_brackets(std::string_view text) {
  if (text.size() >= 2 && text.front() == '<' && text.back() == '>') return text.substr(1, text.size() - 2);
  return text;
}

// The elements of every field of `name`, field after field.
template <class F>
void each_element(const core::RawMessage& m, std::string_view name, F&& f) {
  // A false from f ends the walk over all remaining fields, not only the current one, since the
  // return leaves the function.
  for (std::string_view value : m.values_of(name)) {
    core::ListSplitter list(value);
    while (auto e = list.next())
      if (!f(*e)) return;
  }
}

}  // namespace

GruuParam read_gruu_param(std::string_view params, std::string_view name) {
  std::optional<std::string_view> raw;
  bool found = false;
  core::Params list(params);
  while (auto p = list.next()) {
    if (!ascii_iequals(p->name, name)) continue;
    // A repeat is refused even when both values agree, so the order of the parameters does not
    // decide.
    if (found) return GruuUnusable{};
    found = true;
    if (!p->value) return GruuUnusable{};
    raw = p->value;
  }
  if (!found) return GruuAbsent{};
  if (!is_one_quoted_string(*raw)) return GruuUnusable{};
  core::CowText text = core::unquote(core::trim_blank(*raw));
  std::string_view value = text.view();
  if (value.size() > kMaxRegistrarEntryBytes || holds_control(value) || !uri_marks_only(value)) return GruuUnusable{};
  auto uri = core::Uri::parse(value);
  if (!uri) return GruuUnusable{};
  std::optional<core::SipUri> sip = uri->parts();
  if (!sip || !sip->has_param("gr") || !sip->headers.empty()) return GruuUnusable{};
  return std::move(*uri);
}

std::optional<uint32_t> header_delta_seconds(const core::RawMessage& response, const core::HeaderName& name) {
  std::optional<std::string_view> value = response.header(name);
  if (!value) return std::nullopt;
  std::string_view v = *value;
  size_t at = v.find_first_not_of(" \t\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  uint64_t n = 0;
  size_t digits = 0;
  // The cap is applied at each digit, so n * 10 + 9 cannot overflow 64 bits however long the
  // number: 4294967296 gives 4294967295, and further digits leave it there. A value like 120
  // (busy) stops at the blank and gives 120.
  for (; at < v.size() && v[at] >= '0' && v[at] <= '9'; ++at, ++digits)
    n = std::min<uint64_t>(n * 10 + static_cast<uint64_t>(v[at] - '0'), UINT32_MAX);
  if (digits == 0) return std::nullopt;
  return static_cast<uint32_t>(n);
}

namespace {

// The elements of every `name` field, each read by `read` (none refuses
// it); the first refused element, one past `most`, one too long or one
// holding a control byte drops the whole list.
template <class T, class Read>
std::optional<std::vector<T>> read_bounded_list(const core::RawMessage& m, std::string_view name, size_t most,
                                                Read&& read) {
  std::vector<T> out;
  bool dropped = false;
  each_element(m, name, [&](std::string_view element) {
    std::optional<T> entry;
    // The count is tested before reading: with most at 8, a ninth element leaves entry empty and
    // the first eight are dropped with it.
    if (out.size() < most && element.size() <= kMaxRegistrarEntryBytes && !holds_control(element))
      entry = read(element);
    if (!entry) {
      dropped = true;
      return false;
    }
    out.push_back(std::move(*entry));
    return true;
  });
  if (dropped) return std::nullopt;
  // With no such header this is an empty list, not none; none means that an element was refused.
  return out;
}

}  // namespace

std::optional<std::vector<Bytes>> read_service_route(const core::RawMessage& response) {
  return read_bounded_list<Bytes>(response, "Service-Route", kMaxServiceRoutes,
                                  [](std::string_view element) -> std::optional<Bytes> {
                                    auto entry = core::parse_route_entry(element);
                                    std::optional<core::SipUri> sip = entry ? entry->uri().parts() : std::nullopt;
                                    if (!sip || !sip->has_lr() || !sip->headers.empty() ||
                                        !uri_marks_only(entry->uri().text()))
                                      return std::nullopt;
                                    // What is kept is the whole element without its folds, not
                                    // just the URI.
                                    core::CowText unfolded = core::unfold(element);
                                    ByteSpan bytes = as_bytes(unfolded.view());
                                    return Bytes(bytes.begin(), bytes.end());
                                  });
}

std::optional<std::vector<core::Uri>> read_associated_uris(const core::RawMessage& response) {
  return read_bounded_list<core::Uri>(response, "P-Associated-URI", kMaxAssociatedUris,
                                      [](std::string_view element) -> std::optional<core::Uri> {
                                        // Looser than for a route: lr, SIP parts and the URI mark
                                        // check are not asked for here.
                                        auto entry = core::parse_route_entry(element);
                                        if (!entry) return std::nullopt;
                                        auto uri = core::Uri::parse(entry->uri().text());
                                        if (!uri) return std::nullopt;
                                        return std::move(*uri);
                                      });
}

PushEcho read_push_echo(const core::RawMessage& response, std::string_view provider) {
  PushEcho echo;
  each_element(response, "Feature-Caps", [&](std::string_view element) {
    core::Params params(core::split_params(element).params);
    // An element naming the provider sets accepted and nothing clears it; for the lead, the last
    // value that fits wins.
    while (auto p = params.next()) {
      if (!p->value) continue;
      core::CowText value = core::unquote(core::trim_blank(*p->value));
      if (ascii_iequals(p->name, "+sip.pns") && ascii_iequals(value.view(), provider)) echo.accepted = true;
      if (ascii_iequals(p->name, "+sip.pnsreg"))
        if (auto d = core::parse_delta_seconds(value.view()); d && d->fits) echo.refresh_lead = Duration::from_secs(d->value);
    }
    return true;
  });
  return echo;
}

bool same_instance(std::string_view a, std::string_view b) {
  a = without_brackets(a);
  b = without_brackets(b);
  struct Urn {
    std::string_view nid, nss;
  };
  auto split = [](std::string_view t) -> std::optional<Urn> {
    if (t.size() < 4 || !ascii_iequals(t.substr(0, 4), "urn:")) return std::nullopt;
    std::string_view rest = t.substr(4);
    // Only the first colon splits, so urn:x:y:1 has the NID x and the NSS y:1.
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return Urn{rest.substr(0, colon), rest.substr(colon + 1)};
  };
  auto ua_ = split(a);
  auto ub = split(b);
  if (!ua_ || !ub) return a == b;
  if (!ascii_iequals(ua_->nid, ub->nid)) return false;
  // UUID hex digits may be written in either case, so urn:uuid:AB and <urn:uuid:ab> match, while
  // urn:x:AB and urn:x:ab do not.
  return ascii_iequals(ua_->nid, "uuid") ? ascii_iequals(ua_->nss, ub->nss) : ua_->nss == ub->nss;
}

}  // namespace tovrek::ua
