#pragma once
// A strict DER reader (X.690): definite lengths in their shortest form, tag
// numbers minimally encoded, primitive universal types checked for their DER
// form, a bounded nesting depth and no trailing data where a structure ends.
// It reads from a borrowed span; elements it hands out point into it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-identity/der/error.hpp"
#include "tovrek-identity/der/oid.hpp"
#include "tovrek-identity/der/tag.hpp"

namespace tovrek::identity::der {

struct DerLimits {
  size_t max_depth = 32;          // constructed elements inside one another
  size_t max_length_octets = 4;   // long-form length octets (lengths below 4 GiB)
};

// One element: its tag, its content octets and its whole encoding.
struct Element {
  Tag tag;
  ByteSpan content;
  ByteSpan encoded;
};

struct BitString {
  uint8_t unused_bits = 0;
  Bytes bytes;
  bool operator==(const BitString&) const = default;
};

class DerReader {
 public:
  explicit DerReader(ByteSpan input, DerLimits limits = {}) : DerReader(input, limits, 0) {}

  bool at_end() const { return pos_ == input_.size(); }
  ByteSpan remaining() const { return input_.subspan(pos_); }
  size_t depth() const { return depth_; }

  // The tag of the next element without consuming it.
  Result<Tag, DerError> peek_tag() const;
  bool next_is(Tag tag) const;

  Result<Element, DerError> read_any();
  // The next element, which must carry `tag` (UnexpectedTag otherwise).
  Result<Element, DerError> read(Tag tag);
  // A reader over the content of the next constructed element carrying `tag`,
  // one level deeper.
  Result<DerReader, DerError> read_constructed(Tag tag);
  Result<DerReader, DerError> read_sequence() { return read_constructed(tags::Sequence); }
  Result<DerReader, DerError> read_set() { return read_constructed(tags::Set); }

  Result<bool, DerError> read_boolean();
  // The content octets of an INTEGER, checked non-empty and minimal.
  Result<ByteSpan, DerError> read_integer_bytes();
  // A non-negative INTEGER that fits in 64 bits.
  Result<uint64_t, DerError> read_unsigned();
  // A signed INTEGER that fits in 64 bits.
  Result<int64_t, DerError> read_signed();
  // Unused-bit count below 8 and zero when no octet follows; the unused bits
  // themselves are left to the caller.
  Result<BitString, DerError> read_bit_string();
  Result<ByteSpan, DerError> read_octet_string();
  Result<void, DerError> read_null();
  Result<ObjectIdentifier, DerError> read_oid();
  // A string type checked against its alphabet: UTF8String must be UTF-8,
  // PrintableString its 74 characters, IA5String ASCII. Other tags are refused.
  Result<ByteSpan, DerError> read_string(Tag tag);
  // UTCTime (YYMMDDHHMMSSZ, 1950-2049) or GeneralizedTime (YYYYMMDDHHMMSSZ) as
  // Unix seconds, from 1970 to 9999; no fractions, no offsets.
  Result<uint64_t, DerError> read_time();

  // TrailingData unless every octet has been read.
  Result<void, DerError> finish() const;

 private:
  DerReader(ByteSpan input, DerLimits limits, size_t depth) : input_(input), limits_(limits), depth_(depth) {}
  Result<Element, DerError> parse(size_t& pos) const;
  ByteSpan input_;
  size_t pos_ = 0;
  DerLimits limits_;
  size_t depth_;
};

// Parses one whole DER input that must be exactly one element.
Result<Element, DerError> read_single(ByteSpan input, DerLimits limits = {});

// Unix seconds of a UTC calendar time, or nothing outside 1970..9999 or for a
// date that does not exist.
std::optional<uint64_t> unix_seconds(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                                     uint32_t second);

}  // namespace tovrek::identity::der
