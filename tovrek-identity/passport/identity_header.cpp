#include "tovrek-identity/passport/identity_header.hpp"

#include <vector>

#include "tovrek-base/text.hpp"

namespace tovrek::identity {
namespace {

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_passport_char(char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_'; }

// The token characters of SIP (RFC 3261).
bool is_token_char(char c) {
  if (is_alnum(c)) return true;
  switch (c) {
    case '-': case '.': case '!': case '%': case '*': case '_': case '+': case '`': case '\'': case '~': return true;
    default: return false;
  }
}

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

VerifyError syntax() { return VerifyError::malformed(SyntaxReason::Syntax); }

}  // namespace

bool is_absolute_uri(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  const char first = text[0];
  if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) return false;
  for (size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!is_alnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) return false;
    switch (c) {
      case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}': return false;
      default: break;
    }
  }
  return true;
}

std::string IdentityHeader::fmt() const {
  std::string out;
  if (compact()) {
    out = ".." + signature;
  } else {
    out = header + "." + claims + "." + signature;
  }
  out += ";info=<" + info + ">";
  if (alg) out += ";alg=" + *alg;
  if (ppt) out += ";ppt=" + *ppt;
  return out;
}

Result<IdentityHeader, VerifyError> parse_identity_header(std::string_view value) {
  if (value.size() > kIdentityMaxLength) return make_unexpected(VerifyError::malformed(SyntaxReason::TooLong));
  while (!value.empty() && is_wsp(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_wsp(value.back())) value.remove_suffix(1);

  size_t pos = 0;
  while (pos < value.size() && value[pos] != ';' && !is_wsp(value[pos])) {
    if (!is_passport_char(value[pos])) return make_unexpected(syntax());
    ++pos;
  }
  const std::string_view token = value.substr(0, pos);
  const size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return make_unexpected(syntax());
  const size_t dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return make_unexpected(syntax());
  IdentityHeader out;
  out.header = std::string(token.substr(0, dot1));
  out.claims = std::string(token.substr(dot1 + 1, dot2 - dot1 - 1));
  out.signature = std::string(token.substr(dot2 + 1));
  if (out.signature.empty() || out.header.empty() != out.claims.empty()) return make_unexpected(syntax());

  std::vector<std::string> seen;
  bool have_info = false;
  for (;;) {
    while (pos < value.size() && is_wsp(value[pos])) ++pos;
    if (pos == value.size()) break;
    if (value[pos] != ';') return make_unexpected(syntax());
    ++pos;
    while (pos < value.size() && is_wsp(value[pos])) ++pos;
    if (pos == value.size()) return make_unexpected(syntax());

    const size_t name_start = pos;
    while (pos < value.size() && is_token_char(value[pos])) ++pos;
    if (pos == name_start) return make_unexpected(syntax());
    const std::string name = ascii_lowercase(value.substr(name_start, pos - name_start));
    for (const std::string& s : seen)
      if (s == name) return make_unexpected(VerifyError::malformed(SyntaxReason::DuplicateParameter));
    seen.push_back(name);

    while (pos < value.size() && is_wsp(value[pos])) ++pos;
    std::optional<std::string> param;
    if (pos < value.size() && value[pos] == '=') {
      ++pos;
      while (pos < value.size() && is_wsp(value[pos])) ++pos;
      if (name == "info") {
        if (pos >= value.size() || value[pos] != '<')
          return make_unexpected(VerifyError::bad_info(InfoReason::InfoNotAbsolute));
        const size_t close = value.find('>', pos + 1);
        if (close == std::string_view::npos)
          return make_unexpected(VerifyError::bad_info(InfoReason::InfoNotAbsolute));
        param = std::string(value.substr(pos + 1, close - pos - 1));
        pos = close + 1;
      } else if (pos < value.size() && value[pos] == '"') {
        ++pos;
        std::string text;
        for (;;) {
          if (pos >= value.size()) return make_unexpected(syntax());
          const auto c = static_cast<unsigned char>(value[pos]);
          if (c == '"') {
            ++pos;
            break;
          }
          if (c == '\\') {
            if (pos + 1 >= value.size()) return make_unexpected(syntax());
            const auto e = static_cast<unsigned char>(value[pos + 1]);
            if ((e < 0x20 && e != '\t') || e == 0x7F) return make_unexpected(syntax());
            text += static_cast<char>(e);
            pos += 2;
            continue;
          }
          if ((c < 0x20 && c != '\t') || c == 0x7F) return make_unexpected(syntax());
          text += static_cast<char>(c);
          ++pos;
        }
        param = std::move(text);
      } else {
        const size_t start = pos;
        while (pos < value.size() && is_token_char(value[pos])) ++pos;
        if (pos == start) return make_unexpected(syntax());
        param = std::string(value.substr(start, pos - start));
      }
    }

    if (name == "alg" || name == "ppt") {
      if (!param) return make_unexpected(syntax());
      (name == "alg" ? out.alg : out.ppt) = std::move(param);
    } else if (name == "info" && param) {
      out.info = std::move(*param);
      have_info = true;
    }
  }
  if (!have_info) return make_unexpected(VerifyError::bad_info(InfoReason::NoInfo));
  if (!is_absolute_uri(out.info)) return make_unexpected(VerifyError::bad_info(InfoReason::InfoNotAbsolute));
  return out;
}

}  // namespace tovrek::identity
