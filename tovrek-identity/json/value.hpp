#pragma once
// The JSON values PASSporTs are made of. Numbers keep their text exactly as read
// or built (never converted), objects keep their members in input order.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tovrek::identity {

struct JsonMember;

struct JsonNull {
  bool operator==(const JsonNull&) const = default;
};

struct JsonNumber {
  std::string text;
  bool operator==(const JsonNumber&) const = default;
};

// Members of objects are JsonMember, complete only below; everything that
// constructs or destroys a value is therefore defined after it.
class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::vector<JsonMember>;

  JsonValue();
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;
  ~JsonValue();

  static JsonValue null();
  static JsonValue boolean(bool b);
  static JsonValue number(std::string text);
  static JsonValue string(std::string text);
  static JsonValue array(Array elements);
  static JsonValue object(Object members);

  bool is_null() const { return std::holds_alternative<JsonNull>(value_); }
  bool is_object() const { return std::holds_alternative<Object>(value_); }
  const bool* as_bool() const { return std::get_if<bool>(&value_); }
  const JsonNumber* as_number() const { return std::get_if<JsonNumber>(&value_); }
  const std::string* as_string() const { return std::get_if<std::string>(&value_); }
  const Array* as_array() const { return std::get_if<Array>(&value_); }
  const Object* as_object() const { return std::get_if<Object>(&value_); }

  // The value of the first member named exactly `name`; null when there is none
  // or this value is not an object.
  const JsonValue* member(std::string_view name) const;

  bool operator==(const JsonValue& o) const;

 private:
  using Storage = std::variant<JsonNull, bool, JsonNumber, std::string, Array, Object>;
  explicit JsonValue(Storage v);
  Storage value_;
};

struct JsonMember {
  std::string name;
  JsonValue value;
  bool operator==(const JsonMember&) const = default;
};

inline JsonValue::JsonValue() : value_(JsonNull{}) {}
inline JsonValue::JsonValue(Storage v) : value_(std::move(v)) {}
inline JsonValue::JsonValue(const JsonValue&) = default;
inline JsonValue::JsonValue(JsonValue&&) noexcept = default;
inline JsonValue& JsonValue::operator=(const JsonValue&) = default;
inline JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
inline JsonValue::~JsonValue() = default;

inline JsonValue JsonValue::null() { return JsonValue(); }
inline JsonValue JsonValue::boolean(bool b) { return JsonValue(Storage(b)); }
inline JsonValue JsonValue::number(std::string text) { return JsonValue(Storage(JsonNumber{std::move(text)})); }
inline JsonValue JsonValue::string(std::string text) { return JsonValue(Storage(std::move(text))); }
inline JsonValue JsonValue::array(Array elements) { return JsonValue(Storage(std::move(elements))); }
inline JsonValue JsonValue::object(Object members) { return JsonValue(Storage(std::move(members))); }

inline const JsonValue* JsonValue::member(std::string_view name) const {
  const Object* members = as_object();
  if (members == nullptr) return nullptr;
  for (const JsonMember& m : *members)
    if (m.name == name) return &m.value;
  return nullptr;
}

inline bool JsonValue::operator==(const JsonValue& o) const { return value_ == o.value_; }

}  // namespace tovrek::identity
