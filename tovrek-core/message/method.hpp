#pragma once
// Which request: the 14 known methods, matched byte for byte in upper case,
// or Extension with any other token as written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrek::core {

class Method {
 public:
  enum class Tag : uint8_t {
    Invite, Ack, Bye, Cancel, Options, Register, Prack, Subscribe, Notify, Refer, Info, Update, Message, Publish,
    Extension,
  };

  Method(Tag tag) : tag_(tag) {}  // NOLINT: known methods convert freely
  static Method extension(std::string text);
  // None when the text is empty or not a token.
  static std::optional<Method> parse(std::string_view text);

  Tag tag() const { return tag_; }
  bool is_extension() const { return tag_ == Tag::Extension; }
  // The upper-case text of a known method; the extension's own text.
  std::string_view as_str() const;

  // Equal tags, and for extensions byte-for-byte equal texts.
  friend bool operator==(const Method& a, const Method& b) {
    return a.tag_ == b.tag_ && (a.tag_ != Tag::Extension || a.text_ == b.text_);
  }
  friend bool operator==(const Method& a, Tag b) { return a.tag_ == b && b != Tag::Extension; }

 private:
  Tag tag_;
  std::string text_;
};

std::string to_string(const Method& method);
// Invite, Ack, ... Extension("TEXT").
std::string debug_string(const Method& method);

}  // namespace tovrek::core
