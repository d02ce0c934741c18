#pragma once
// Why a message this end wrote cannot be sent. The writers raise every
// variant; re-reading a written message raises NotWellFormed.
#include <cstdint>
#include <string>

#include "tovrek-core/message/parse_error.hpp"

namespace tovrek::core {

struct BuildError {
  enum class Kind : uint8_t { MissingField, IllegalValue, OwnedField, NotWellFormed };

  Kind kind = Kind::MissingField;
  std::string text;         // the field or part (MissingField), the reason (IllegalValue), the name (OwnedField)
  ParseError parse_error;   // NotWellFormed

  static BuildError missing_field(std::string what) { return {Kind::MissingField, std::move(what), {}}; }
  static BuildError illegal_value(std::string reason) { return {Kind::IllegalValue, std::move(reason), {}}; }
  static BuildError owned_field(std::string name) { return {Kind::OwnedField, std::move(name), {}}; }
  static BuildError not_well_formed(ParseError error) { return {Kind::NotWellFormed, {}, error}; }

  bool operator==(const BuildError&) const = default;
};

std::string to_string(const BuildError& error);

}  // namespace tovrek::core
