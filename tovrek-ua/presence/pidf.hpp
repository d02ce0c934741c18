#pragma once
// PIDF presence documents (RFC 3863, application/pidf+xml) with the data
// model's person element (RFC 4479) and RPID activities (RFC 4480): the model,
// its reader (lenient about what it does not use, strict about what it does)
// and its writer (one fixed layout; refuses what it could not write faithfully).
// The entity and contact URIs are kept as the document writes them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-ua/xml/reader.hpp"

namespace tovrek::ua {

enum class Basic { Open, Closed };

struct Contact {
  std::string uri;
  std::optional<uint16_t> priority;  // thousandths, 0 to 1000
  bool operator==(const Contact&) const = default;
};

struct Note {
  std::string text;
  std::optional<std::string> lang;
  static Note make(std::string text) { return Note{std::move(text), std::nullopt}; }
  bool operator==(const Note&) const = default;
};

struct Tuple {
  std::string id;
  std::optional<Basic> basic;
  std::optional<Contact> contact;
  std::vector<Note> notes;
  std::optional<std::string> timestamp;  // as written
  static Tuple make(std::string id, std::optional<Basic> basic) { return Tuple{std::move(id), basic, {}, {}, {}}; }
  bool operator==(const Tuple&) const = default;
};

struct Activity {
  enum class Kind { Away, Busy, OnThePhone, Meeting, Vacation, Unlisted, Other };
  Kind kind;
  std::string text;  // Unlisted: the element name; Other: the text of an rpid other element
  static Activity named(Kind k) { return Activity{k, {}}; }
  static Activity unlisted(std::string name) { return Activity{Kind::Unlisted, std::move(name)}; }
  static Activity other(std::string text) { return Activity{Kind::Other, std::move(text)}; }
  bool operator==(const Activity&) const = default;
};

struct Person {
  std::string id;
  std::vector<Activity> activities;
  bool operator==(const Person&) const = default;
};

struct Presence {
  std::string entity;
  std::vector<Tuple> tuples;
  std::vector<Note> notes;
  std::optional<Person> person;
  static Presence make(std::string entity) { return Presence{std::move(entity), {}, {}, {}}; }
  bool operator==(const Presence&) const = default;
};

struct PresenceError {
  enum class Kind { Malformed, Refused, TooLarge, NotUtf8, NotPresence, Unwritable };
  Kind kind;
  std::string_view text;
  bool operator==(const PresenceError&) const = default;
};
// "malformed presence document: {}", "refused: {}", "too large: {}", "not UTF-8",
// "not a presence document", "cannot be written: {}".
std::string to_string(const PresenceError& e);

struct PidfReader {
  static Result<Presence, PresenceError> read(ByteSpan body);
  static Result<Presence, PresenceError> read(std::string_view body) { return read(as_bytes(body)); }
  // A contact priority q-value as thousandths ("0.5" is 500).
  static Result<uint16_t, PresenceError> priority(std::string_view text);
  static Result<std::vector<Note>, PresenceError> notes(const XmlElement& parent);
  static Result<std::optional<Person>, PresenceError> person(const XmlElement& element);

  static constexpr XmlLimits kLimits{65536, 8, 4096, 1024};
  static constexpr size_t kMaxTuples = 64;
  static constexpr size_t kMaxNotes = 16;
  static constexpr size_t kMaxActivities = 16;
};

struct PidfWriter {
  // The document as UTF-8 text; every refusal is Unwritable.
  static Result<std::string, PresenceError> write(const Presence& presence);
};

}  // namespace tovrek::ua
