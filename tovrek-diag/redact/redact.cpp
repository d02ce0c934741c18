#include "tovrek-diag/redact/redact.hpp"

#include <array>

#include "tovrek-base/text.hpp"

namespace tovrek::diag {
namespace {

constexpr std::array<std::string_view, 7> kMarkers = {"digest ", "inline:", "k=clear:", "k=base64:",
                                                      "k=uri:",  "a=key-mgmt:", "a=ice-pwd:"};

std::string_view line_end_of(std::string_view line) {
  if (line.ends_with("\r\n")) return line.substr(line.size() - 2);
  if (line.ends_with("\n") || line.ends_with("\r")) return line.substr(line.size() - 1);
  return {};
}

// Calls `each` with every line of the text; a line ends just after a line feed.
template <class F>
void for_each_line(std::string_view text, F&& each) {
  while (!text.empty()) {
    size_t lf = text.find('\n');
    size_t n = lf == std::string_view::npos ? text.size() : lf + 1;
    each(text.substr(0, n));
    text.remove_prefix(n);
  }
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of a Unicode white-space character at the start of `s`, or 0.
size_t unicode_space_at(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0x80) return 0;
  auto starts = [&](std::string_view p) { return s.starts_with(p) ? p.size() : 0; };
  // U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
  for (std::string_view p : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                             "\xE2\x81\x9F", "\xE3\x80\x80"})
    if (size_t n = starts(p)) return n;
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;
  return 0;
}

// The line walk shared by both modes: cut credential lines, drop their folded
// continuations, and pass the rest through the mode's rewrite.
template <class Rewrite>
std::string walk_lines(std::string_view text, Rewrite&& rewrite) {
  std::string out;
  out.reserve(text.size());
  bool cut_before = false;
  for_each_line(text, [&](std::string_view line) {
    if (cut_before && (line.starts_with(' ') || line.starts_with('\t'))) return;
    auto cut = scrub_credentials(line);
    if (!cut) {
      rewrite(line, out);
      cut_before = false;
      return;
    }
    rewrite(cut->kept, out);
    if (ascii_lowercase(cut->kept).ends_with("authorization:")) out.push_back(' ');
    out += kRedacted;
    out += cut->line_end;
    cut_before = true;
  });
  return out;
}

void append_identities(Redactor& r, std::string_view text, std::string& out) {
  const std::string lower = ascii_lowercase(text);
  size_t written = 0, i = 0;
  while (i < text.size()) {
    const bool boundary = i == 0 || !is_alnum(text[i - 1]);
    size_t scheme = 0;
    bool tel = false;
    if (boundary) {
      std::string_view rest(lower.data() + i, lower.size() - i);
      if (rest.size() > 4 && rest.starts_with("sips:"))
        scheme = 5;
      else if (rest.size() >= 4 && rest.starts_with("sip:"))
        scheme = 4;
      else if (rest.size() >= 4 && rest.starts_with("tel:")) {
        scheme = 4;
        tel = true;
      }
    }
    if (!scheme) {
      ++i;
      continue;
    }
    const size_t body = i + scheme;
    size_t end = body;
    while (end < text.size()) {
      char c = text[end];
      if (c == '"' || c == '\'' || c == ')' || c == ',' || c == '<' || c == '>') break;
      if (unicode_space_at(text.substr(end))) break;
      ++end;
    }
    std::string_view b = text.substr(body, end - body);
    size_t user_len = tel ? std::min(b.find(';'), b.size()) : b.find('@');
    if (user_len == std::string_view::npos || user_len == 0) {
      i = body;
      continue;
    }
    out += pseudonymize_addresses(text.substr(written, body - written), r);
    out += r.pseudonymize(b.substr(0, user_len));
    written = i = body + user_len;
  }
  out += pseudonymize_addresses(text.substr(written), r);
}

}  // namespace

std::string pseudonymize_identities(Redactor& redactor, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_identities(redactor, text, out);
  return out;
}

std::string to_string(const NotParsed&) { return "the message head does not parse"; }

std::optional<CredentialCut> scrub_credentials(std::string_view line) {
  const std::string lower = ascii_lowercase(line);
  std::optional<size_t> header_cut;
  constexpr std::string_view kHeader = "authorization";
  for (size_t from = 0;;) {
    size_t at = lower.find(kHeader, from);
    if (at == std::string::npos) break;
    size_t k = at + kHeader.size();
    while (k < lower.size() && (static_cast<unsigned char>(lower[k]) <= 0x20 || lower[k] == 0x7F)) ++k;
    if (k < lower.size() && lower[k] == ':') {
      header_cut = k + 1;
      break;
    }
    from = at + 1;
  }
  std::optional<size_t> marker_cut;
  for (auto m : kMarkers) {
    size_t at = lower.find(m);
    if (at != std::string::npos && (!marker_cut || at + m.size() < *marker_cut)) marker_cut = at + m.size();
  }
  if (!header_cut && !marker_cut) return std::nullopt;
  size_t cut = std::min(header_cut.value_or(SIZE_MAX), marker_cut.value_or(SIZE_MAX));
  std::string_view end = line_end_of(line);
  // The cut never takes the line end with it.
  cut = std::min(cut, line.size() - end.size());
  return CredentialCut{line.substr(0, cut), end};
}

void scrub_uri_passwords(std::string_view text, std::string& out) {
  size_t i = 0;
  while (i < text.size()) {
    size_t scheme = 0;
    if (text.size() - i >= 5 && ascii_iequals(text.substr(i, 5), "sips:"))
      scheme = 5;
    else if (text.size() - i >= 4 && ascii_iequals(text.substr(i, 4), "sip:"))
      scheme = 4;
    if (!scheme) {
      out.push_back(text[i++]);
      continue;
    }
    out += text.substr(i, scheme);
    i += scheme;
    size_t stop = i;
    while (stop < text.size()) {
      char c = text[stop];
      if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '"' || c == '<' || c == '>' || c == '@')
        break;
      ++stop;
    }
    if (stop < text.size() && text[stop] == '@' && stop > i) {
      std::string_view userinfo = text.substr(i, stop - i);
      size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos) {
        out += userinfo.substr(0, colon + 1);
        out += kRedacted;
        out.push_back('@');
        i = stop + 1;
      }
    }
  }
}

std::string scrub_log_line(std::string_view text) {
  return walk_lines(text, [](std::string_view piece, std::string& out) { scrub_uri_passwords(piece, out); });
}

std::string redact_log_line(Redactor& redactor, std::string_view text) {
  return walk_lines(text, [&](std::string_view piece, std::string& out) { append_identities(redactor, piece, out); });
}

std::optional<std::string> redact_sdp_keys(std::string_view line) {
  size_t lead = 0;
  while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
  size_t tail = line.size();
  while (tail > lead && (line[tail - 1] == '\r' || line[tail - 1] == '\n')) --tail;
  std::string_view content = line.substr(lead, tail - lead);
  if (content.empty()) return std::nullopt;
  const std::string lower = ascii_lowercase(content);
  std::string rewritten;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  if (lower.starts_with("a=crypto:")) {
    size_t pos = 0;
    for (size_t at; (at = lower.find("inline:", pos)) != std::string::npos;) {
      rewritten += content.substr(pos, at + 7 - pos);
      rewritten += kRedacted;
      size_t k = at + 7;
      while (k < content.size() && is_space(content[k])) ++k;
      while (k < content.size() && !is_space(content[k]) && content[k] != '|' && content[k] != ';') ++k;
      pos = k;
    }
    rewritten += content.substr(pos);
  } else if (lower.starts_with("k=")) {
    std::string_view rest = content.substr(2);
    std::string_view trimmed = rest;
    while (!trimmed.empty() && is_space(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && is_space(trimmed.back())) trimmed.remove_suffix(1);
    if (ascii_iequals(trimmed, "prompt"))
      rewritten = content;
    else if (size_t colon = rest.find(':'); colon != std::string_view::npos)
      rewritten = "k=" + std::string(rest.substr(0, colon)) + ":" + std::string(kRedacted);
    else
      rewritten = "k=" + std::string(kRedacted);
  } else if (lower.starts_with("a=key-mgmt:")) {
    std::string_view rest = content.substr(11);
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    size_t w = 0;
    while (w < rest.size() && !is_space(rest[w])) ++w;
    rewritten = "a=key-mgmt:" + std::string(rest.substr(0, w)) + " " + std::string(kRedacted);
  } else if (lower.starts_with("a=ice-pwd:")) {
    rewritten = "a=ice-pwd:" + std::string(kRedacted);
  } else {
    return std::nullopt;
  }
  return std::string(line.substr(0, lead)) + rewritten + std::string(line.substr(tail));
}

Bytes scrub_sip_message(ByteSpan message) {
  std::string_view text = as_text(message);
  std::string out;
  out.reserve(text.size());
  bool dropping = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    size_t term = end;
    if (term < text.size()) term += (text[term] == '\r' && term + 1 < text.size() && text[term + 1] == '\n') ? 2 : 1;
    std::string_view line = text.substr(i, term - i);
    std::string_view content = text.substr(i, end - i);
    std::string_view terminator = text.substr(end, term - end);
    i = term;
    if (dropping && (content.starts_with(' ') || content.starts_with('\t'))) continue;
    dropping = false;
    size_t colon = content.find(':');
    if (colon != std::string_view::npos) {
      std::string name;
      for (char c : content.substr(0, colon))
        if (static_cast<unsigned char>(c) > 0x20 && c != 0x7F) name.push_back(c);
      if (ascii_iequals(name, "authorization") || ascii_iequals(name, "proxy-authorization")) {
        std::string_view shown = content.substr(0, colon);
        while (!shown.empty() && static_cast<unsigned char>(shown.front()) <= 0x20) shown.remove_prefix(1);
        while (!shown.empty() && static_cast<unsigned char>(shown.back()) <= 0x20) shown.remove_suffix(1);
        out += shown;
        out += ": ";
        out += kRedacted;
        out += terminator;
        dropping = true;
        continue;
      }
    }
    if (is_utf8(line))
      if (auto keys = redact_sdp_keys(line)) {
        out += *keys;
        continue;
      }
    scrub_uri_passwords(line, out);
  }
  return Bytes(out.begin(), out.end());
}

}  // namespace tovrek::diag
