#pragma once
// DER identifier octets: class, constructed flag and tag number.
#include <cstdint>

namespace tovrek::identity::der {

enum class TagClass : uint8_t { Universal = 0, Application = 1, ContextSpecific = 2, Private = 3 };

struct Tag {
  TagClass cls = TagClass::Universal;
  bool constructed = false;
  uint32_t number = 0;

  static constexpr Tag universal(uint32_t number, bool constructed = false) {
    return Tag{TagClass::Universal, constructed, number};
  }
  static constexpr Tag context(uint32_t number, bool constructed) {
    return Tag{TagClass::ContextSpecific, constructed, number};
  }
  constexpr bool operator==(const Tag&) const = default;
};

namespace tags {
inline constexpr Tag Boolean = Tag::universal(1);
inline constexpr Tag Integer = Tag::universal(2);
inline constexpr Tag BitString = Tag::universal(3);
inline constexpr Tag OctetString = Tag::universal(4);
inline constexpr Tag Null = Tag::universal(5);
inline constexpr Tag Oid = Tag::universal(6);
inline constexpr Tag Utf8String = Tag::universal(12);
inline constexpr Tag PrintableString = Tag::universal(19);
inline constexpr Tag Ia5String = Tag::universal(22);
inline constexpr Tag UtcTime = Tag::universal(23);
inline constexpr Tag GeneralizedTime = Tag::universal(24);
inline constexpr Tag Sequence = Tag::universal(16, true);
inline constexpr Tag Set = Tag::universal(17, true);
}  // namespace tags

}  // namespace tovrek::identity::der
