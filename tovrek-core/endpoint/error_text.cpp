#include "tovrek-core/endpoint/error_text.hpp"

namespace tovrek::core {

void write_text_form(TextForm& f, const SendError& e) {
  using K = SendError::Kind;
  switch (e.kind) {
    case K::MissingField:
      f.wrap("MissingField", e.field);
      return;
    case K::Build:
      f.wrap("Build", e.build);
      return;
    case K::NotKeyable:
      f.wrap("NotKeyable", e.header);
      return;
    case K::Dialog:
      f.wrap("Dialog", e.dialog);
      return;
    case K::LimitReached:
      f.record("LimitReached").field("limit", e.limit);
      return;
    default:
      write_variant_name(
          f, e.kind,
          std::array<std::string_view, 11>{"MissingField", "UnknownTransport", "Build", "NotKeyable",
                                           "NeedsStreamTransport", "NoSuchDialog", "Dialog", "WrongMethod",
                                           "InviteInProgress", "LimitReached", "SipsNeedsTls"});
  }
}

void write_text_form(TextForm& f, const RespondError& e) {
  if (e.kind == RespondError::Kind::Build) {
    f.wrap("Build", e.build);
    return;
  }
  write_variant_name(f, e.kind,
                     std::array<std::string_view, 7>{"NoSuchTransaction", "Build", "TooLate", "MustBeReliable",
                                                     "NotProvisional", "NotOffered", "StillUnacknowledged"});
}

void write_text_form(TextForm& f, const AckError& e) {
  if (e.kind == AckError::Kind::Build) {
    f.wrap("Build", e.build);
    return;
  }
  write_variant_name(
      f, e.kind,
      std::array<std::string_view, 5>{"NoSuchDialog", "NotOurCall", "NotAnswered", "AlreadyAcknowledged", "Build"});
}

void write_text_form(TextForm& f, const DialogError& e) {
  using K = DialogError::Kind;
  switch (e.kind) {
    case K::Field:
      f.wrap("Field", e.field);
      return;
    case K::Uri:
      f.wrap("Uri", e.uri);
      return;
    default:
      write_variant_name(
          f, e.kind,
          std::array<std::string_view, 9>{"Field", "Uri", "MissingTag", "WrongKind", "NotDialogCreating",
                                          "NoRemoteTarget", "NotItsOwnRequest", "SequenceExhausted", "NoSuchDialog"});
  }
}

}  // namespace tovrek::core
