#pragma once
// The small, bounded XML reader behind the event bodies: elements, attributes,
// character data, the five predefined entities and numeric character references.
// Processing instructions and comments are skipped; declarations and CDATA
// sections are refused. Names match by their local part (after the last colon).
//
// Two levels: `XmlReader::next_token` tokenizes for streaming readers, and
// `XmlReader::document` builds a tree of `XmlElement`s under caller limits.
// Token and element names and attribute texts are views into the input, so the
// input must outlive them; texts and attribute values are owned copies.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"

namespace tovrek::ua {

// Every failure of the reader. `text` is a fixed phrase naming the construct or
// the limit (empty for NotUtf8); it never holds bytes of the input.
struct XmlError {
  enum class Kind { Malformed, Refused, TooLarge, NotUtf8 };
  Kind kind;
  std::string_view text;

  static XmlError malformed(std::string_view t) { return {Kind::Malformed, t}; }
  static XmlError refused(std::string_view t) { return {Kind::Refused, t}; }
  static XmlError too_large(std::string_view t) { return {Kind::TooLarge, t}; }
  static XmlError not_utf8() { return {Kind::NotUtf8, {}}; }
  bool operator==(const XmlError&) const = default;
};
// Text form: Malformed("a comment"), NotUtf8.
std::string to_string(const XmlError& e);

// A document reader's error begins with the reader's four variants in the same
// order; this takes a reader error over variant for variant.
template <class E>
E from_xml_error(const XmlError& e) {
  return E{static_cast<typename E::Kind>(static_cast<int>(e.kind)), e.text};
}

struct XmlLimits {
  size_t max_bytes;   // longest input
  size_t max_depth;   // most elements open at once
  size_t max_tokens;  // most reading steps (one token each, the end included)
  size_t max_text;    // longest resolved text of one element
};

struct XmlToken {
  enum class Kind { Start, Empty, End, Text };
  Kind kind;
  std::string_view name;        // Start, Empty, End
  std::string_view attributes;  // Start, Empty: the unparsed rest of the tag
  std::string_view text;        // Text: the raw run, references unresolved
};

// The `state` attribute of RFC 4575 partial notifications.
enum class ElementState { Full, Partial, Deleted };

struct XmlElement {
  std::string_view name;        // local name
  std::string_view attributes;  // attribute text of the tag
  std::string text;             // own text runs, references resolved
  std::vector<XmlElement> children;

  // The first child with exactly this local name (case-sensitive).
  const XmlElement* child(std::string_view child_name) const;
  // That child's text, trimmed of white space and checked as UTF-8; none when
  // there is no such child.
  Result<std::optional<std::string>, XmlError> child_text(std::string_view child_name) const;
  // This element's own text, trimmed and checked as UTF-8.
  Result<std::string, XmlError> trimmed_text() const;
};

struct XmlReader {
  // The next token, or none at the end of input. On a token the cursor has
  // moved past it; after an error the cursor is of no further use.
  static Result<std::optional<XmlToken>, XmlError> next_token(std::string_view& cursor);
  // A whole document's root element.
  static Result<XmlElement, XmlError> document(ByteSpan input, const XmlLimits& limits);
  static Result<XmlElement, XmlError> document(std::string_view input, const XmlLimits& limits) {
    return document(as_bytes(input), limits);
  }
  // The attribute whose local name equals `name` (ASCII case-insensitively),
  // references resolved, not checked as UTF-8. For comparison with known words.
  static Result<std::optional<std::string>, XmlError> attributes(std::string_view attribute_text,
                                                                 std::string_view name);
  // The same lookup, checked as UTF-8.
  static Result<std::optional<std::string>, XmlError> attribute(std::string_view attribute_text,
                                                                std::string_view name);
  // The bytes with every character and entity reference replaced; a character
  // XML forbids is refused whether written raw or as a reference.
  static Result<std::string, XmlError> reference(std::string_view bytes);
  // The `state` attribute: absent is Full.
  static Result<ElementState, XmlError> state_attribute(std::string_view attribute_text);

  // Fixed limits of the reader itself.
  static constexpr size_t kMaxTextRun = 1024;
  static constexpr size_t kMaxSkipped = 8192;
  static constexpr size_t kMaxAttributesExamined = 24;
  static constexpr size_t kMaxAttributeValue = 1024;
  static constexpr size_t kMaxReferenceInput = 1024;
  static constexpr size_t kMaxReferences = 1024;
  static constexpr size_t kMaxReferenceName = 15;
};

// White space: XML's own set decides what a white-space-only text run is; the
// wider set (adding form feed) ends tag names and is trimmed from texts.
constexpr bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
constexpr bool is_wide_space(char c) { return is_xml_space(c) || c == '\f'; }
std::string_view trim_wide_space(std::string_view s);
// The part of a name after its last colon.
std::string_view local_name(std::string_view name);

}  // namespace tovrek::ua
