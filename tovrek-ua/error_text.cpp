/*
 * Writes errors in a structured form that mirrors the type names, apart from the sentences meant
 * for people. Control starts at write_error, which hands over the variant, and each cause has an
 * overload writing its own name. Cases without data use raw, those with one value use wrap, and
 * those with several or named values use record. A wrapped error is passed on as a value, so its
 * own form ends up inside that of its cause.
 */
#include "tovrek-ua/error_text.hpp"

#include "tovrek-core/message/error_text.hpp"

namespace tovrek::ua {

// The duration is written only for the two tone kinds, where it has a meaning. The switch has no
// default, so a kind outside the enumerators writes nothing.
void write_text_form(TextForm& f, const DtmfError& e) {
  switch (e.kind) {
    case DtmfError::Kind::UnknownDigit:
      f.raw("UnknownDigit");
      return;
    case DtmfError::Kind::ToneTooLong:
      f.wrap("ToneTooLong", e.ms);
      return;
    case DtmfError::Kind::ToneTooShort:
      f.wrap("ToneTooShort", e.ms);
      return;
  }
}

void write_text_form(TextForm& f, const AppHeaderError& e) {
  switch (e.kind) {
    case AppHeaderError::Kind::NotAName:
      f.raw("NotAName");
      return;
    // Only the position is given, not the byte itself. The braces widen the offset to uint64_t and
    // refuse to compile for a type whose values might not fit.
    case AppHeaderError::Kind::ControlByte:
      f.record("ControlByte").field("offset", uint64_t{e.offset});
      return;
    case AppHeaderError::Kind::WrittenByTheStack:
      f.wrap("WrittenByTheStack", e.name);
      return;
  }
}

// The kinds written with raw drop e.text, so any text set there would not show in the output.
void write_text_form(TextForm& f, const PresenceError& e) {
  using K = PresenceError::Kind;
  switch (e.kind) {
    case K::Malformed:
      f.wrap("Malformed", e.text);
      return;
    case K::Refused:
      f.wrap("Refused", e.text);
      return;
    case K::TooLarge:
      f.wrap("TooLarge", e.text);
      return;
    case K::NotUtf8:
      f.raw("NotUtf8");
      return;
    case K::NotPresence:
      f.raw("NotPresence");
      return;
    case K::Unwritable:
      f.wrap("Unwritable", e.text);
      return;
  }
}

// The last branch takes whatever is neither Send nor Unwritable, so a new kind would be written as
// NothingPublished until it gets a branch of its own.
void write_text_form(TextForm& f, const PublishError& e) {
  if (e.kind == PublishError::Kind::Send)
    f.wrap("Send", e.send);
  else if (e.kind == PublishError::Kind::Unwritable)
    f.wrap("Unwritable", e.presence);
  else
    f.raw("NothingPublished");
}

// Like the presence form, but with one kind that carries a nested error instead of a text.
void write_text_form(TextForm& f, const RecordingMetadataError& e) {
  using K = RecordingMetadataError::Kind;
  switch (e.kind) {
    case K::Malformed: f.wrap("Malformed", e.text); return;
    case K::Refused: f.wrap("Refused", e.text); return;
    case K::TooLarge: f.wrap("TooLarge", e.text); return;
    case K::NotUtf8: f.raw("NotUtf8"); return;
    case K::NotRecording: f.raw("NotRecording"); return;
    case K::MissingAttribute: f.wrap("MissingAttribute", e.text); return;
    case K::UnknownReference: f.wrap("UnknownReference", e.text); return;
    case K::IllegalValue: f.wrap("IllegalValue", e.text); return;
    // The detail sits in e.multipart here, so e.text is not written.
    case K::Multipart: f.wrap("Multipart", e.multipart); return;
    case K::MissingPart: f.wrap("MissingPart", e.text); return;
  }
}

namespace error {

// These overloads are static, and so private to this file, but stand in the same namespace as
// their types, where argument-dependent lookup finds them. Each string repeats its struct's name
// by hand, so renaming a struct means changing the string too.
static void write_text_form(TextForm& f, const NoSuchAccount&) { f.raw("NoSuchAccount"); }
static void write_text_form(TextForm& f, const NoSuchCall&) { f.raw("NoSuchCall"); }
static void write_text_form(TextForm& f, const NoSuchSubscription&) { f.raw("NoSuchSubscription"); }
// The call state is passed as a value and not as its sentence text, so it needs a text form of its
// own.
static void write_text_form(TextForm& f, const WrongState& e) { f.wrap("WrongState", e.state); }
static void write_text_form(TextForm& f, const NoRegistrar&) { f.raw("NoRegistrar"); }
static void write_text_form(TextForm& f, const Send& e) { f.wrap("Send", e.error); }
static void write_text_form(TextForm& f, const Respond& e) { f.wrap("Respond", e.error); }
static void write_text_form(TextForm& f, const Ack& e) { f.wrap("Ack", e.error); }
static void write_text_form(TextForm& f, const NoSession&) { f.raw("NoSession"); }
static void write_text_form(TextForm& f, const ChangeInProgress&) { f.raw("ChangeInProgress"); }
static void write_text_form(TextForm& f, const CannotRenegotiate&) { f.raw("CannotRenegotiate"); }
// From here the wrapped errors follow one pattern: the cause's name outside, the lower error
// inside.
static void write_text_form(TextForm& f, const Sdp& e) { f.wrap("Sdp", e.error); }
static void write_text_form(TextForm& f, const Header& e) { f.wrap("Header", e.error); }
static void write_text_form(TextForm& f, const InvalidDtmf& e) { f.wrap("InvalidDtmf", e.error); }
// Two numbers of the same type would be hard to tell apart unnamed, so a record labels them.
static void write_text_form(TextForm& f, const MessageTooLarge& e) {
  f.record("MessageTooLarge").field("size", e.size).field("limit", e.limit);
}
static void write_text_form(TextForm& f, const MessagePending&) { f.raw("MessagePending"); }
// Passes the Duration itself, so the unit is left to its own form and not fixed to milliseconds as
// in the sentence.
static void write_text_form(TextForm& f, const InvalidKeepalive& e) { f.wrap("InvalidKeepalive", e.interval); }
// Labelled for the same reason as the sizes: both fields are an IpAddress.
static void write_text_form(TextForm& f, const UnreachableAddress& e) {
  f.record("UnreachableAddress").field("advertised", e.advertised).field("peer", e.peer);
}
static void write_text_form(TextForm& f, const NotLocated&) { f.raw("NotLocated"); }
// The status is a bare uint16_t with no type name to show, so named supplies one and a 404 appears
// as a StatusCode inside NotARedirection.
static void write_text_form(TextForm& f, const NotARedirection& e) {
  f.wrap("NotARedirection", named("StatusCode", e.status));
}
static void write_text_form(TextForm& f, const NoWallClock&) { f.raw("NoWallClock"); }
static void write_text_form(TextForm& f, const Signing&) { f.raw("Signing"); }
static void write_text_form(TextForm& f, const NoSuchPublication&) { f.raw("NoSuchPublication"); }
static void write_text_form(TextForm& f, const Publish& e) { f.wrap("Publish", e.error); }
static void write_text_form(TextForm& f, const NotAFocus&) { f.raw("NotAFocus"); }
static void write_text_form(TextForm& f, const Recording& e) { f.wrap("Recording", e.error); }
static void write_text_form(TextForm& f, const InvalidAccessToken&) { f.raw("InvalidAccessToken"); }
// Labels the status in the same way as NotARedirection, so both read alike.
static void write_text_form(TextForm& f, const NotARejection& e) {
  f.wrap("NotARejection", named("StatusCode", e.status));
}

}  // namespace error

// Hands over the variant and not the Error around it, so the output begins with the cause's name
// and has no outer Error layer.
void write_error(TextForm& f, const Error& error) { f.value(error.value); }

}  // namespace tovrek::ua
