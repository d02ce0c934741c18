// Pseudonym mode for whole SIP messages of the trace: the message is read, its
// start line, header fields and body rewritten by what each field holds.
#include "tovrek-diag/redact/message.hpp"

#include <fmt/format.h>

#include "tovrek-base/text.hpp"
#include "tovrek-core/header/name_addr.hpp"
#include "tovrek-core/header/text.hpp"
#include "tovrek-core/message/header_name.hpp"
#include "tovrek-core/message/method.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/token.hpp"
#include "tovrek-diag/redact/redact.hpp"

namespace tovrek::diag {
namespace {

using core::KnownName;

bool is_push_token(std::string_view name) { return ascii_iequals(name, "pn-prid"); }


std::string body_text(ByteSpan body) {
  std::string text(as_text(body));
  if (is_utf8(text)) return text;
  // Invalid sequences become U+FFFD, one per byte that starts no valid character.
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) n = 3;
    else if (c >= 0xF0 && c <= 0xF4) n = 4;
    if (c < 0x80 || (i + n <= text.size() && is_utf8(std::string_view(text).substr(i, n)))) {
      out.append(text, i, c < 0x80 ? 1 : n);
      i += c < 0x80 ? 1 : n;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}

}  // namespace

std::string redact_name_addr(const core::NameAddr& address, Redactor& redactor) {
  std::string out;
  if (auto name = address.display_name()) {
    out += redactor.pseudonymize(*name);
    out.push_back(' ');
  }
  if (address.bracketed()) out.push_back('<');
  out += redact_uri(address.uri(), redactor);
  if (address.bracketed()) out.push_back('>');
  core::Params params(address.params_text());
  while (auto p = params.next()) {
    out.push_back(';');
    out += p->name;
    if (p->value) {
      out.push_back('=');
      // A push device token names the device as much as a user part does.
      out += is_push_token(p->name) ? redactor.pseudonymize(*p->value) : pseudonymize_addresses(*p->value, redactor);
    }
  }
  return out;
}

std::string redact_name_addr_value(std::string_view value, Redactor& redactor) {
  auto parsed = core::NameAddr::parse(value);
  if (!parsed) return pseudonymize_identities(redactor, value);
  return redact_name_addr(*parsed, redactor);
}

std::optional<std::string> redact_route_entry(core::ListSplitter& list, Redactor& redactor) {
  auto element = list.next();
  if (!element) return std::nullopt;
  auto parsed = core::parse_route_entry(*element);
  if (!parsed) return pseudonymize_identities(redactor, *element);
  return redact_name_addr(*parsed, redactor);
}

Result<Bytes, NotParsed> redact_sip_message(Redactor& redactor, ByteSpan message) {
  std::vector<core::HeaderSpan> index;
  auto parsed = core::RawMessage::parse_default(message, index, false);
  if (!parsed) return make_unexpected(NotParsed{});
  const core::RawMessageView& m = *parsed;

  // Body first: Content-Length is its rewritten length.
  std::string body;
  {
    std::string text = body_text(m.body_bytes());
    std::string rewritten;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t lf = text.find('\n', pos);
      size_t n = lf == std::string::npos ? text.size() - pos : lf + 1 - pos;
      std::string_view line(text.data() + pos, n);
      pos += n;
      if (auto keys = redact_sdp_keys(line)) {
        rewritten += pseudonymize_identities(redactor, *keys);
        continue;
      }
      size_t lead = 0;
      while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
      if (line.substr(lead).starts_with("o=")) {
        size_t start = lead + 2;
        size_t space = line.find(' ', start);
        std::string_view user = line.substr(start, (space == std::string_view::npos ? line.size() : space) - start);
        if (!user.empty() && user != "-") {
          std::string origin(line.substr(0, start));
          origin += redactor.pseudonymize(user);
          origin += line.substr(start + user.size());
          rewritten += pseudonymize_identities(redactor, origin);
          continue;
        }
      }
      // Any other line: credentials cut (a sipfrag body can carry header
      // fields), URI users and addresses pseudonymised.
      rewritten += redact_log_line(redactor, line);
    }
    body = std::move(rewritten);
  }

  std::string out;
  if (auto* req = m.kind().request()) {
    (void)req;
    auto method = core::Method::parse(m.method_text());
    std::string uri_text;
    if (auto uri = core::Uri::parse(m.request_uri_text()))
      uri_text = redact_uri(*uri, redactor);
    else
      uri_text = std::string(m.request_uri_text());
    out += fmt::format("{} {} SIP/2.0\r\n", method ? std::string(method->as_str()) : std::string(m.method_text()),
                       uri_text);
  } else {
    out += fmt::format("SIP/2.0 {} {}\r\n", m.status()->code(), m.reason_text());
  }

  for (size_t i = 0; i < m.header_count(); ++i) {
    std::string_view name = m.header_name(i);
    std::string_view value = m.header_value(i);
    if (name.empty() || core::has_non_token_byte(name)) continue;
    auto header = core::HeaderName::lookup(name);
    auto known = header ? header->known() : std::nullopt;
    std::string written;
    if (known == KnownName::Authorization || known == KnownName::ProxyAuthorization) {
      written = std::string(kRedacted);
    } else if (known == KnownName::From || known == KnownName::To || known == KnownName::ReferTo ||
               known == KnownName::ReferredBy) {
      written = redact_name_addr_value(value, redactor);
    } else if (known == KnownName::Contact) {
      if (core::trim_blank(value) == "*") {
        written = "*";
      } else {
        auto list = core::split_list(value);
        while (auto element = list.next()) {
          if (!written.empty()) written += ", ";
          written += redact_name_addr_value(*element, redactor);
        }
      }
    } else if (known == KnownName::Route || known == KnownName::RecordRoute) {
      auto list = core::split_list(value);
      while (auto entry = redact_route_entry(list, redactor)) {
        if (!written.empty()) written += ", ";
        written += *entry;
      }
    } else if (known == KnownName::ContentLength) {
      written = fmt::format("{}", body.size());
    } else if (known == KnownName::Identity) {
      // The PASSporT carries the calling and called numbers in base64url.
      size_t semi = value.find(';');
      written = redactor.pseudonymize(core::trim_blank(value.substr(0, semi)));
      if (semi != std::string_view::npos) written += pseudonymize_addresses(value.substr(semi), redactor);
    } else if (!known && (ascii_iequals(name, "Diversion") || ascii_iequals(name, "Remote-Party-ID") ||
                          ascii_iequals(name, "P-Asserted-Identity") || ascii_iequals(name, "P-Preferred-Identity"))) {
      written = redact_name_addr_value(value, redactor);
    } else {
      // Every other field keeps its text with addresses and URI users replaced.
      written = pseudonymize_identities(redactor, value);
    }
    out += name;
    out += ": ";
    out += written;
    out += "\r\n";
  }
  out += "\r\n";
  out += body;
  return Bytes(out.begin(), out.end());
}

}  // namespace tovrek::diag
