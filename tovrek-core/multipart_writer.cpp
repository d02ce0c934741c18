// Writing multipart bodies. The boundary comes from a hash of the parts, so
// the same parts always give the same bytes, and is checked against them.
#include <fmt/format.h>

#include "tovrek-core/multipart.hpp"

namespace tovrek::core {
namespace {

using MultipartErrorKind = MultipartError::Kind;

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool subtype_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool has_crlf(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

struct Fnv {
  uint64_t h = 0xcbf29ce484222325ull;
  void add(std::string_view s) {
    for (char c : s) add_byte(static_cast<uint8_t>(c));
  }
  void add_byte(uint8_t b) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
};

uint64_t splitmix_final(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

Result<WrittenMultipart, MultipartError> MultipartBuilder::write() const {
  if (parts.empty()) return make_unexpected(MultipartError{MultipartErrorKind::NoParts, {}, 0});
  if (!subtype_ok(subtype)) return make_unexpected(MultipartError{MultipartErrorKind::IllegalValue, "subtype", 0});
  for (const PartSpec& p : parts) {
    if (has_crlf(p.content_type) || !MediaType::parse(p.content_type))
      return make_unexpected(MultipartError{MultipartErrorKind::IllegalValue, "content type", 0});
    if (p.disposition) {
      std::string_view d = *p.disposition;
      std::string_view type = d.substr(0, d.find(';'));
      if (has_crlf(d) || type.empty() || type.find_first_of(" \t") != std::string_view::npos)
        return make_unexpected(MultipartError{MultipartErrorKind::IllegalValue, "disposition", 0});
    }
    if (p.content_id) {
      bool ok = !p.content_id->empty();
      for (char c : *p.content_id)
        if (c < 0x21 || c > 0x7E || c == '<' || c == '>') ok = false;
      if (!ok) return make_unexpected(MultipartError{MultipartErrorKind::IllegalValue, "content ID", 0});
    }
  }

  Fnv fnv;
  for (const PartSpec& p : parts) {
    fnv.add(p.content_type);
    fnv.add_byte(0xFF);
    if (p.disposition) fnv.add(*p.disposition);
    fnv.add_byte(0xFF);
    if (p.content_id) fnv.add(*p.content_id);
    fnv.add_byte(0xFF);
    fnv.add(as_text(p.body));
    fnv.add_byte(0xFF);
  }

  std::string boundary;
  for (uint64_t i = 0; i < 16 && boundary.empty(); ++i) {
    uint64_t x = splitmix_final(fnv.h ^ (i * 0x9e3779b97f4a7c15ull));
    std::string candidate = fmt::format("tovrek-{:016x}", x);
    bool clash = false;
    for (const PartSpec& p : parts)
      if (contains(p.content_type, candidate) || (p.disposition && contains(*p.disposition, candidate)) ||
          (p.content_id && contains(*p.content_id, candidate)) || contains(as_text(p.body), candidate))
        clash = true;
    if (!clash) boundary = std::move(candidate);
  }
  if (boundary.empty()) return make_unexpected(MultipartError{MultipartErrorKind::NoBoundaryAvailable, {}, 0});

  std::string out;
  for (const PartSpec& p : parts) {
    out += "--" + boundary + "\r\n";
    out += "Content-Type: " + p.content_type + "\r\n";
    if (p.disposition) out += "Content-Disposition: " + *p.disposition + "\r\n";
    if (p.content_id) out += "Content-ID: <" + *p.content_id + ">\r\n";
    out += "\r\n";
    out += as_text(p.body);
    out += "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  WrittenMultipart w;
  w.content_type = fmt::format("multipart/{};boundary={}", subtype, boundary);
  w.boundary = std::move(boundary);
  w.body.assign(out.begin(), out.end());
  return w;
}

}  // namespace tovrek::core
