#pragma once
// Why the endpoint did not send a request. Every request-sending operation
// answers this; a refused send leaves no transaction and queues nothing.
#include <cstdint>
#include <string>
#include <string_view>

#include "tovrek-core/endpoint/dialog_error.hpp"
#include "tovrek-core/message/build_error.hpp"
#include "tovrek-core/message/header_error.hpp"

namespace tovrek::core {

struct SendError {
  enum class Kind : uint8_t {
    MissingField,          // a required template field, or the method ("To", "From", "method")
    UnknownTransport,      // the transport id is not bound
    Build,                 // writing or checking the request failed
    NotKeyable,            // the request yields no client transaction key
    NeedsStreamTransport,  // too large for a datagram, no TCP transport to the destination
    NoSuchDialog,          // a stale dialog handle
    Dialog,                // the dialog cannot produce the request
    WrongMethod,           // the operation does not send that method
    InviteInProgress,      // a re-INVITE while one is in progress
    LimitReached,          // calls held at once reached max_dialogs
    SipsNeedsTls,          // a sips: request on a transport that is neither TLS nor WSS
  };

  Kind kind = Kind::MissingField;
  std::string_view field;  // MissingField: a static name
  BuildError build;        // Build
  HeaderError header;      // NotKeyable
  DialogError dialog;      // Dialog
  uint64_t limit = 0;      // LimitReached

  static SendError missing_field(std::string_view name) { return {Kind::MissingField, name, {}, {}, {}, 0}; }
  static SendError unknown_transport() { return of(Kind::UnknownTransport); }
  static SendError build_failed(BuildError e) { return {Kind::Build, {}, std::move(e), {}, {}, 0}; }
  static SendError not_keyable(HeaderError e) { return {Kind::NotKeyable, {}, {}, e, {}, 0}; }
  static SendError needs_stream_transport() { return of(Kind::NeedsStreamTransport); }
  static SendError no_such_dialog() { return of(Kind::NoSuchDialog); }
  static SendError dialog_refused(DialogError e) { return {Kind::Dialog, {}, {}, {}, std::move(e), 0}; }
  static SendError wrong_method() { return of(Kind::WrongMethod); }
  static SendError invite_in_progress() { return of(Kind::InviteInProgress); }
  static SendError limit_reached(uint64_t limit) { return {Kind::LimitReached, {}, {}, {}, {}, limit}; }
  static SendError sips_needs_tls() { return of(Kind::SipsNeedsTls); }

  bool operator==(const SendError&) const = default;

 private:
  static SendError of(Kind kind) { return {kind, {}, {}, {}, {}, 0}; }
};

// "no To", "this end is at its limit on calls held at once (2)", ...
std::string to_string(const SendError& error);

}  // namespace tovrek::core
