#pragma once
// Why a dialog could not be created, updated or asked for a request.
#include <cstdint>
#include <string>

#include "tovrek-core/message/header_error.hpp"
#include "tovrek-core/uri_error.hpp"

namespace tovrek::core {

struct DialogError {
  enum class Kind : uint8_t {
    Field,              // a header field read failed (`field`)
    Uri,                // a URI did not read (`uri`)
    MissingTag,
    WrongKind,
    NotDialogCreating,
    NoRemoteTarget,
    NotItsOwnRequest,
    SequenceExhausted,
    NoSuchDialog,
  };

  Kind kind = Kind::Field;
  HeaderError field;                  // Field only
  UriError uri = UriError::BadScheme;  // Uri only

  static DialogError of_field(HeaderError e) { return {Kind::Field, e, UriError::BadScheme}; }
  static DialogError of_uri(UriError e) { return {Kind::Uri, {}, e}; }
  static DialogError of(Kind k) { return {k, {}, UriError::BadScheme}; }

  bool operator==(const DialogError&) const = default;
};

// "dialog field: header field is absent", "no tag on our side of the dialog", ...
std::string to_string(const DialogError& error);

}  // namespace tovrek::core
