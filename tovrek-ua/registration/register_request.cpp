/*
 * Builds the REGISTER for an account and the Contact and From values in it. build_register takes
 * the Call-ID, the last CSeq and the stale contacts from the record and the rest from the
 * configuration, and changes neither. The Contact is made in layers: push_contact_params writes
 * the bracketed URI with escaped push parameters inside, contact_value adds the header parameters
 * after it, and build_register appends the stale contacts. A zero expiry turns the whole request
 * into an unregistration.
 */
#include "tovrek-ua/registration/register_request.hpp"

#include <optional>

#include "tovrek-core/header/text.hpp"
#include "tovrek-core/message/header_name.hpp"
#include "tovrek-ua/registration/records.hpp"

namespace tovrek::ua {
namespace {

// The percent sign is not in the set, so text that is already escaped is escaped again: %20
// becomes %2520.
bool is_param_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case '-': case '.':
    case '/': case ':': case '[': case ']': case '_': case '~':
      return true;
    default:
      return false;
  }
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether a comma-separated option list already names gruu.
bool lists_gruu(std::string_view list) {
  // Items are compared whole after trimming, so "path, GRUU" matches while "gruu-x" does not.
  core::ListSplitter items(list);
  while (auto item = items.next())
    if (ascii_iequal(core::trim_blank(*item), "gruu")) return true;
  return false;
}

}  // namespace

void escape_param_value(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // Unsigned, because a negative char would index outside kHex. A semicolon, 0x3B, comes out as
    // %3B.
    auto c = static_cast<unsigned char>(ch);
    if (is_param_char(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

std::string push_contact_params(const core::Uri& contact, const PushConfig* push, bool removal) {
  std::string_view uri = contact.text();
  // The parameters go between the URI and its headers: sip:a@h?x=y becomes
  // sip:a@h;pn-provider=p?x=y inside the brackets. With no question mark, substr takes the whole
  // URI.
  size_t question = uri.find('?');
  std::string out = "<";
  out.append(uri.substr(0, question));
  if (push) {
    out += ";pn-provider=";
    escape_param_value(push->provider, out);
    if (push->param) {
      out += ";pn-param=";
      escape_param_value(*push->param, out);
    }
    if (!removal) {
      out += ";pn-prid=";
      escape_param_value(push->prid, out);
    }
  }
  if (question != std::string_view::npos) out.append(uri.substr(question));
  out += ">";
  return out;
}

std::string contact_value(const AccountConfig& account, const PushConfig* push, bool removal) {
  std::string out = push_contact_params(account.contact, push, removal);
  if (account.instance_id) out += ";+sip.instance=\"<" + *account.instance_id + ">\"";
  if (push && push->wakes_itself) out += ";+sip.pnsreg";
  return out;
}

std::string from_value(const AccountConfig& account) {
  std::string out;
  if (account.display_name) {
    out += '"';
    for (char c : *account.display_name) {
      // Quotes and backslashes are escaped so that the name cannot end the quoted string early.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += "\" ";
  }
  out += "<";
  out.append(account.aor.text());
  out += ">";
  return out;
}

core::RequestTemplate build_register(const AccountConfig& account, const core::Uri& registrar,
                                     const RegistrationRecord& record, Duration expiry) {
  core::RequestTemplate t(core::Method(core::Method::Tag::Register), registrar, account.transport,
                          account.destination.value_or(SocketAddress()));
  t.to("<" + std::string(account.aor.text()) + ">");
  t.from(from_value(account));
  t.call_id(record.call_id);
  t.cseq(next_cseq(record.cseq));
  // The zero expiry also drops pn-prid from the Contact.
  const bool removal = expiry == Duration::zero();
  std::string contact = contact_value(account, account.push ? &*account.push : nullptr, removal);
  for (const std::string& stale : record.stale_contacts) contact += ", " + stale + ";expires=0";
  t.contact(contact);
  t.header(core::KnownName::Expires, std::to_string(expiry.secs()));

  // With an instance id, the account's own Supported values are collected here instead of written
  // one by one, so that gruu can join them in a single field. Values "path" and "100rel" give
  // "path, 100rel, gruu". Without an instance id they go out as configured.
  const bool merge_supported = account.instance_id.has_value();
  std::optional<std::string> supported;
  for (const auto& [name, value] : account.headers) {
    std::optional<core::HeaderName> known = core::HeaderName::lookup(name);
    // Names that HeaderName::lookup does not recognise are left out of the REGISTER.
    if (!known) continue;
    if (merge_supported && *known == core::KnownName::Supported) {
      if (!supported) supported.emplace();
      else supported->append(", ");
      supported->append(value);
      continue;
    }
    t.header(known->to_owned(), value);
  }
  if (merge_supported) {
    std::string list = supported.value_or(std::string());
    if (!lists_gruu(list)) list += list.empty() ? "gruu" : ", gruu";
    t.header(core::KnownName::Supported, list);
  }
  return t;
}

}  // namespace tovrek::ua
