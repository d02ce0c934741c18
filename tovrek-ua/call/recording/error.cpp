/*
 * Turns a recording metadata error into one line of text, with the error's own phrase where its
 * kind uses one.
 */
#include <fmt/format.h>

#include "tovrek-ua/call/recording/metadata.hpp"

namespace tovrek::ua {

std::string to_string(const RecordingMetadataError& e) {
  using K = RecordingMetadataError::Kind;
  // There is no default label, so a compiler that warns about unhandled enumerators points out a
  // new kind. The empty string below is left for values outside the enum.
  switch (e.kind) {
    case K::Malformed: return fmt::format("malformed recording metadata: {}", e.text);
    case K::Refused: return fmt::format("refused: {}", e.text);
    case K::TooLarge: return fmt::format("too large: {}", e.text);
    case K::NotUtf8: return "not UTF-8";
    case K::NotRecording: return "not a recording metadata document";
    case K::MissingAttribute: return fmt::format("missing attribute {}", e.text);
    case K::UnknownReference: return fmt::format("{} refers to nothing", e.text);
    case K::IllegalValue: return fmt::format("illegal value: {}", e.text);
    case K::Multipart: return fmt::format("multipart body: {}", core::to_string(e.multipart));
    case K::MissingPart: return fmt::format("no {} part", e.text);
  }
  return {};
}

}  // namespace tovrek::ua
