#include "tovrek-base/text_form.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "tovrek-base/text.hpp"

namespace tovrek {
namespace {

bool printable(char32_t c) { return c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0); }

// One character as text and characters escape it; `quote` is the delimiter
// that needs a backslash.
void escape_into(std::string& out, char32_t c, char quote) {
  switch (c) {
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\0':
      out += "\\0";
      return;
    default:
      break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
  } else if (!printable(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
  } else {
    append_utf8(out, c);
  }
}

template <class F>
void write_float(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits, read back out of the scientific form.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  int exp = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  if (negative) out += '-';
  double magnitude = std::fabs(static_cast<double>(v));
  if (magnitude < 1e-4 || magnitude >= 1e16) {
    out += digits.front();
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += fmt::format("e{}", exp);
    return;
  }
  if (exp >= 0) {
    auto whole = static_cast<size_t>(exp) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, whole);
      out += '.';
      out.append(digits, whole);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
}

// Whole units and a fraction of `width` digits with its trailing zeros dropped.
std::string scaled(uint64_t whole, uint64_t fraction, int width, std::string_view unit) {
  std::string out = std::to_string(whole);
  if (fraction != 0) {
    std::string digits = fmt::format("{:0{}}", fraction, width);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  out += unit;
  return out;
}

}  // namespace

void write_text_form(TextForm& f, bool v) { f.raw(v ? "true" : "false"); }

void write_text_form(TextForm& f, char v) { write_text_form(f, static_cast<char32_t>(static_cast<unsigned char>(v))); }

void write_text_form(TextForm& f, char32_t v) {
  std::string out = "'";
  bool scalar = v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF);
  escape_into(out, scalar ? v : U'\uFFFD', '\'');
  out += '\'';
  f.raw(out);
}

void write_text_form(TextForm& f, signed char v) { f.raw(std::to_string(v)); }
void write_text_form(TextForm& f, unsigned char v) { f.raw(std::to_string(v)); }
void write_text_form(TextForm& f, short v) { f.raw(std::to_string(v)); }
void write_text_form(TextForm& f, unsigned short v) { f.raw(std::to_string(v)); }
void write_text_form(TextForm& f, int v) { f.raw(std::to_string(v)); }
void write_text_form(TextForm& f, unsigned v) { f.raw(std::to_string(v)); }
void write_text_form(TextForm& f, long v) { f.raw(std::to_string(v)); }
void write_text_form(TextForm& f, unsigned long v) { f.raw(std::to_string(v)); }
void write_text_form(TextForm& f, long long v) { f.raw(std::to_string(v)); }
void write_text_form(TextForm& f, unsigned long long v) { f.raw(std::to_string(v)); }

void write_text_form(TextForm& f, float v) {
  std::string out;
  write_float(out, v);
  f.raw(out);
}

void write_text_form(TextForm& f, double v) {
  std::string out;
  write_float(out, v);
  f.raw(out);
}

void write_text_form(TextForm& f, std::string_view text) {
  std::string out = "\"";
  for (size_t at = 0; at < text.size();) {
    Utf8Step step = decode_utf8_step(text, at);
    escape_into(out, step.scalar.value_or(U'\uFFFD'), '"');
    at += step.length;
  }
  out += '"';
  f.raw(out);
}

void write_text_form(TextForm& f, const std::string& text) { write_text_form(f, std::string_view(text)); }
void write_text_form(TextForm& f, const char* text) { write_text_form(f, std::string_view(text)); }

void write_text_form(TextForm& f, Duration d) {
  uint32_t ns = d.subsec_nanos();
  if (d.secs() > 0)
    f.raw(scaled(d.secs(), ns, 9, "s"));
  else if (ns >= 1'000'000)
    f.raw(scaled(ns / 1'000'000, ns % 1'000'000, 6, "ms"));
  else if (ns >= 1000)
    f.raw(scaled(ns / 1000, ns % 1000, 3, "µs"));
  else
    f.raw(scaled(ns, 0, 0, "ns"));
}

void write_text_form(TextForm& f, Instant i) {
  f.record("Instant").field("tv_sec", i.secs()).field("tv_nsec", i.subsec_nanos());
}

void write_text_form(TextForm& f, const IpAddress& ip) { f.raw(to_string(ip)); }
void write_text_form(TextForm& f, const SocketAddress& addr) { f.raw(to_string(addr)); }
void write_text_form(TextForm& f, const SecretBytes&) { f.raw("REDACTED"); }
void write_text_form(TextForm& f, const NamedId& id) { f.raw(id.name).raw("(").value(id.number).raw(")"); }

std::string_view kind_name_of(std::string_view form) {
  size_t n = 0;
  while (n < form.size()) {
    char c = form[n];
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) break;
    ++n;
  }
  return form.substr(0, n);
}

std::string digits_of(std::string_view form) {
  std::string out;
  for (char c : form)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

}  // namespace tovrek
