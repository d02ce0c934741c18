#include "tovrek-core/message/method.hpp"

#include <array>

#include "tovrek-base/text.hpp"
#include "tovrek-core/message/token.hpp"

namespace tovrek::core {
namespace {

struct MethodEntry {
  std::string_view text;
  std::string_view debug;
};

constexpr std::array<MethodEntry, 14> kMethods{{
    {"INVITE", "Invite"}, {"ACK", "Ack"}, {"BYE", "Bye"}, {"CANCEL", "Cancel"}, {"OPTIONS", "Options"},
    {"REGISTER", "Register"}, {"PRACK", "Prack"}, {"SUBSCRIBE", "Subscribe"}, {"NOTIFY", "Notify"},
    {"REFER", "Refer"}, {"INFO", "Info"}, {"UPDATE", "Update"}, {"MESSAGE", "Message"}, {"PUBLISH", "Publish"},
}};

}  // namespace

Method Method::extension(std::string text) {
  Method m(Tag::Extension);
  m.text_ = std::move(text);
  return m;
}

std::optional<Method> Method::parse(std::string_view text) {
  if (text.empty() || has_non_token_byte(text)) return std::nullopt;
  if (text.size() >= 3 && text.size() <= 9)
    for (size_t i = 0; i < kMethods.size(); ++i)
      if (kMethods[i].text == text) return Method(static_cast<Tag>(i));
  return extension(std::string(text));
}

std::string_view Method::as_str() const {
  return tag_ == Tag::Extension ? std::string_view(text_) : kMethods[static_cast<size_t>(tag_)].text;
}

std::string to_string(const Method& method) { return std::string(method.as_str()); }

std::string debug_string(const Method& method) {
  if (method.is_extension()) return "Extension(" + quoted(method.as_str()) + ")";
  return std::string(kMethods[static_cast<size_t>(method.tag())].debug);
}

}  // namespace tovrek::core
