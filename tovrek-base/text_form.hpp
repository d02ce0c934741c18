#pragma once
// The text form: a one-line rendering of a value built mechanically from its
// type's, variants' and fields' names, for diagnostics inside the library.
//
//   record     Name { a: 1, b: "x" }      (no fields: Name)
//   wrapper    Name(1, 2)
//   optional   None / Some(7)             list  [1, 2]      pair  (1, 2)
//   text       "a\"b"                     character  'a'
//   bytes      [115, 105, 112]            floats 0.5, 1e16, NaN
//   duration   1.5s, 20ms, 250µs, 0ns     Instant { tv_sec: 1, tv_nsec: 2 }
//   secrets    REDACTED
//
// A type gets a text form by a `void write_text_form(TextForm&, const T&)`
// found beside it (argument-dependent lookup); `text_form(v)` returns the
// text. Types that already had a mechanical `debug_string` print by it. The
// host never sees a whole form: only kind names and identifier digits leave.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/secret.hpp"
#include "tovrek-base/time.hpp"

namespace tovrek {

class TextForm;

// Scalars by the rules above; text is UTF-8 (an ill-formed byte prints as U+FFFD).
void write_text_form(TextForm& f, bool v);
void write_text_form(TextForm& f, char v);
// A Unicode scalar value as one character.
void write_text_form(TextForm& f, char32_t v);
void write_text_form(TextForm& f, signed char v);
void write_text_form(TextForm& f, unsigned char v);
void write_text_form(TextForm& f, short v);
void write_text_form(TextForm& f, unsigned short v);
void write_text_form(TextForm& f, int v);
void write_text_form(TextForm& f, unsigned v);
void write_text_form(TextForm& f, long v);
void write_text_form(TextForm& f, unsigned long v);
void write_text_form(TextForm& f, long long v);
void write_text_form(TextForm& f, unsigned long long v);
void write_text_form(TextForm& f, float v);
void write_text_form(TextForm& f, double v);
void write_text_form(TextForm& f, std::string_view text);
void write_text_form(TextForm& f, const std::string& text);
void write_text_form(TextForm& f, const char* text);
void write_text_form(TextForm& f, Duration d);
void write_text_form(TextForm& f, Instant i);
void write_text_form(TextForm& f, const IpAddress& ip);
void write_text_form(TextForm& f, const SocketAddress& addr);
void write_text_form(TextForm& f, const SecretBytes&);
template <size_t N>
void write_text_form(TextForm& f, const SecretArray<N>&);

template <class T>
void write_text_form(TextForm& f, const std::optional<T>& v);
template <class T, class A>
void write_text_form(TextForm& f, const std::vector<T, A>& items);
template <class T, size_t N>
void write_text_form(TextForm& f, const std::array<T, N>& items);
template <class A, class B>
void write_text_form(TextForm& f, const std::pair<A, B>& pair);
template <class... Ts>
void write_text_form(TextForm& f, const std::variant<Ts...>& v);
// Shared immutable values print as what they hold; a null one as an empty value.
template <class T>
void write_text_form(TextForm& f, const std::shared_ptr<const T>& v);

// A 32-bit identifier kept as a bare number, printed under its type's name:
// CallHandle(7). The optional form is None or Some(CallHandle(7)).
struct NamedId {
  std::string_view name;
  uint64_t number = 0;
};
void write_text_form(TextForm& f, const NamedId& id);
constexpr NamedId named(std::string_view name, uint64_t number) { return {name, number}; }
template <class T>
constexpr std::optional<NamedId> named(std::string_view name, const std::optional<T>& number) {
  if (!number) return std::nullopt;
  return NamedId{name, static_cast<uint64_t>(*number)};
}

// A unit variant's name looked up by its enumerator's position.
template <class E, size_t N>
void write_variant_name(TextForm& f, E value, const std::array<std::string_view, N>& names);

template <class T>
concept HasWriteTextForm = requires(TextForm& f, const T& v) {
  write_text_form(f, v);
};
template <class T>
concept HasDebugString = requires(const T& v) {
  { debug_string(v) } -> std::convertible_to<std::string>;
};

class TextForm {
 public:
  explicit TextForm(std::string& out) : out_(out) {}

  // Writes text as it stands (names, punctuation, pre-built forms).
  TextForm& raw(std::string_view text) {
    out_ += text;
    return *this;
  }
  template <class T>
  TextForm& value(const T& v) {
    if constexpr (HasWriteTextForm<T>) {
      write_text_form(*this, v);
    } else {
      static_assert(HasDebugString<T>, "this type has no text form");
      out_ += debug_string(v);
    }
    return *this;
  }

  // Name { field: value, ... }, closed when the builder goes out of scope
  // (at the end of the statement for a temporary).
  class Record {
   public:
    Record(TextForm& f, std::string_view name) : f_(f) { f_.raw(name); }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    ~Record() {
      if (!first_) f_.raw(" }");
    }
    template <class T>
    Record& field(std::string_view name, const T& v) {
      f_.raw(first_ ? " { " : ", ").raw(name).raw(": ").value(v);
      first_ = false;
      return *this;
    }

   private:
    TextForm& f_;
    bool first_ = true;
  };
  // Name(value, ...), closed like a record.
  class Wrapper {
   public:
    Wrapper(TextForm& f, std::string_view name) : f_(f) { f_.raw(name).raw("("); }
    Wrapper(const Wrapper&) = delete;
    Wrapper& operator=(const Wrapper&) = delete;
    ~Wrapper() { f_.raw(")"); }
    template <class T>
    Wrapper& item(const T& v) {
      if (!first_) f_.raw(", ");
      f_.value(v);
      first_ = false;
      return *this;
    }

   private:
    TextForm& f_;
    bool first_ = true;
  };

  Record record(std::string_view name) { return Record(*this, name); }
  Wrapper wrapper(std::string_view name) { return Wrapper(*this, name); }
  template <class T>
  void wrap(std::string_view name, const T& v) {
    wrapper(name).item(v);
  }

 private:
  std::string& out_;
};

template <class T>
std::string text_form(const T& v) {
  std::string out;
  TextForm f(out);
  f.value(v);
  return out;
}

// The kind name the log lines print: the leading run of ASCII letters, digits
// and underscores of a text form.
std::string_view kind_name_of(std::string_view form);
// The identifier's number: the ASCII digits of its text form.
std::string digits_of(std::string_view form);

template <size_t N>
void write_text_form(TextForm& f, const SecretArray<N>&) {
  f.raw("REDACTED");
}

template <class T>
void write_text_form(TextForm& f, const std::optional<T>& v) {
  if (v)
    f.wrap("Some", *v);
  else
    f.raw("None");
}

template <class Items>
void write_list(TextForm& f, const Items& items) {
  f.raw("[");
  bool first = true;
  for (const auto& item : items) {
    if (!first) f.raw(", ");
    f.value(item);
    first = false;
  }
  f.raw("]");
}

template <class T, class A>
void write_text_form(TextForm& f, const std::vector<T, A>& items) {
  write_list(f, items);
}

template <class T, size_t N>
void write_text_form(TextForm& f, const std::array<T, N>& items) {
  write_list(f, items);
}

template <class A, class B>
void write_text_form(TextForm& f, const std::pair<A, B>& pair) {
  f.wrapper("").item(pair.first).item(pair.second);
}

template <class... Ts>
void write_text_form(TextForm& f, const std::variant<Ts...>& v) {
  std::visit([&f](const auto& alt) { f.value(alt); }, v);
}

template <class T>
void write_text_form(TextForm& f, const std::shared_ptr<const T>& v) {
  if (v)
    f.value(*v);
  else
    f.value(T{});
}

template <class E, size_t N>
void write_variant_name(TextForm& f, E value, const std::array<std::string_view, N>& names) {
  auto at = static_cast<size_t>(value);
  f.raw(at < N ? names[at] : std::string_view("?"));
}

}  // namespace tovrek
