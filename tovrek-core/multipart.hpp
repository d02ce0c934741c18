#pragma once
// MIME multipart bodies (RFC 2046 section 5.1): read under hard limits into
// parts that borrow the body, and written with a boundary derived from the
// parts' own bytes that none of them contains.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-core/header/media_type.hpp"

namespace tovrek::core {

struct MultipartLimits {
  static constexpr uint32_t body_bytes = 65535;
  static constexpr uint32_t depth = 4;
  static constexpr uint32_t part_fields = 16;
  static constexpr uint32_t parts = 32;
};

struct MultipartError {
  enum class Kind : uint8_t {
    NotMultipart, NoBoundary, BadBoundary, NoFirstBoundary, Unterminated, NoParts, BadPartHeader, DuplicateHeader,
    TooManyHeaders, TooManyParts, TooDeep, TooLarge, IllegalValue, NoBoundaryAvailable,
  };
  Kind kind = Kind::NotMultipart;
  std::string_view detail;  // BadPartHeader, DuplicateHeader, IllegalValue: a static text
  uint32_t limit = 0;       // TooManyHeaders, TooManyParts, TooDeep, TooLarge
  bool operator==(const MultipartError&) const = default;
};

std::string to_string(const MultipartError& error);

struct Multipart;

struct Disposition {
  std::string_view type;
  std::string_view params;
};

struct Part {
  std::string_view headers;  // the header block
  ByteSpan body;
  std::optional<MediaType> content_type;
  std::optional<Disposition> disposition;
  std::optional<std::string_view> content_id;  // without angle brackets
  bool in_digest = false;
  std::shared_ptr<const Multipart> nested;

  // This part or, below it, the first nested part of that media type.
  const Part* find(std::string_view type, std::string_view subtype) const;
};

struct Multipart {
  enum class Kind : uint8_t { Mixed, Alternative, Other };
  Kind kind = Kind::Other;
  std::string_view subtype;
  std::vector<Part> parts;
  std::string boundary;

  // Reads a body whose Content-Type is `type`; the parts borrow `body`.
  static Result<Multipart, MultipartError> parse(const MediaType& type, ByteSpan body);
  // The first part, depth first in body order, of that media type; a part
  // without Content-Type counts as text/plain (message/rfc822 in a digest).
  const Part* find(std::string_view type, std::string_view subtype) const;
};

struct PartSpec {
  std::string content_type;
  Bytes body;
  std::optional<std::string> disposition;  // the whole Content-Disposition value
  std::optional<std::string> content_id;   // without angle brackets
};

struct WrittenMultipart {
  std::string boundary;
  Bytes body;
  std::string content_type;  // "multipart/{};boundary={}"
};

struct MultipartBuilder {
  std::string subtype = "mixed";
  std::vector<PartSpec> parts;

  MultipartBuilder& part(PartSpec spec) { return parts.push_back(std::move(spec)), *this; }
  Result<WrittenMultipart, MultipartError> write() const;
};

}  // namespace tovrek::core
