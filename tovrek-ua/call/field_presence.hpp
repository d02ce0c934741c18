#pragma once
// Which header fields a received message carries, found in one pass over its
// field names. A reader whose field is absent would find nothing, so asking
// here first spares it a walk over every field of the message. Names are
// matched as the message's own field cursor matches them: known names and
// their compact letters by tag, any other name ASCII case-insensitively.
#include <array>
#include <cstdint>
#include <string_view>

#include "tovrek-core/message/fold.hpp"
#include "tovrek-core/message/header_name.hpp"
#include "tovrek-core/message/raw_message.hpp"

namespace tovrek::ua {

class FieldPresence {
 public:
  explicit FieldPresence(const core::RawMessage& message) {
    for (size_t i = 0; i < message.header_count(); ++i) {
      std::string_view written = message.header_name(i);
      auto name = core::HeaderName::lookup(written);
      if (!name) continue;
      if (!name->is_other()) {
        known_ |= uint64_t{1} << name->tag();
      } else if (others_ < others_seen_.size()) {
        others_seen_[others_++] = written;
      } else {
        many_others_ = true;
      }
    }
  }

  bool has(core::KnownName name) const { return (known_ >> static_cast<uint8_t>(name)) & 1u; }
  // A name outside the known table. With more distinct fields than are kept
  // the answer is yes, and the reader looks for itself.
  bool has(std::string_view other) const {
    if (many_others_) return true;
    for (size_t i = 0; i < others_; ++i)
      if (core::fold_equal(others_seen_[i], other)) return true;
    return false;
  }

 private:
  static_assert(core::kKnownHeaderNames <= 64);
  uint64_t known_ = 0;
  std::array<std::string_view, 16> others_seen_{};
  size_t others_ = 0;
  bool many_others_ = false;
};

}  // namespace tovrek::ua
